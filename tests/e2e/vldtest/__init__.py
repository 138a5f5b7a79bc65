"""Shared helpers of the end-to-end tests; import the modules you need
(vldtest.program, vldtest.servers, ...)."""
