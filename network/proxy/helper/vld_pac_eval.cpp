// vld_pac_eval <url> <host> < script
//
// Runs one proxy auto-configuration script for the updater, in a process of
// its own so that a hostile or broken script can take neither the updater's
// memory nor its time: the address space is capped here, and the updater
// kills this process when it overruns its time.
//
// Exit status: 0 the answer of FindProxyForURL on standard output (UTF-8);
// 1 the script failed; 2 it did not finish in time; 3 the script is too
// large; 64 wrong usage. A reason goes to standard error.
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

#include "network/proxy/PacScript.h"

namespace {

// Generous for any real PAC script, far below what hurts the machine.
constexpr rlim_t kAddressSpaceBytes = 768ull * 1024 * 1024;
constexpr rlim_t kCpuSeconds = 10;
// A proxy list longer than this is no answer anybody means.
constexpr int kMaxOutputChars = 64 * 1024;

void LimitResources()
{
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const rlimit cpu{kCpuSeconds, kCpuSeconds};
    setrlimit(RLIMIT_CPU, &cpu);
#if !defined(VLD_ADDRESS_SANITIZER) // there, only the caller's time limit holds
    const rlimit addressSpace{kAddressSpaceBytes, kAddressSpaceBytes};
    setrlimit(RLIMIT_AS, &addressSpace);
#endif
}

[[noreturn]] void Exit(int status, const QByteArray &out, const QString &reason)
{
    if (!out.isEmpty())
        fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    if (!reason.isEmpty())
        fprintf(stderr, "%s\n", reason.left(1000).toUtf8().constData());
    fflush(stdout);
    fflush(stderr);
    // No static destructors, no leak report: the process did its one job.
    _exit(status);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        Exit(64, QByteArray(), QStringLiteral("usage: vld_pac_eval <url> <host> < script"));
    LimitResources();
    QCoreApplication app(argc, argv);

    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        Exit(1, QByteArray(), QStringLiteral("cannot read the script"));
    const QByteArray script = input.read(kPacScriptMaxBytes + 1);
    if (script.size() > kPacScriptMaxBytes)
        Exit(3, QByteArray(), QStringLiteral("the script is larger than %1 bytes").arg(kPacScriptMaxBytes));

    const PacEvaluation result =
        EvaluatePacScript(QString::fromUtf8(script), QString::fromUtf8(argv[1]), QString::fromUtf8(argv[2]));
    switch (result.status) {
    case PacEvaluation::Answered:
        if (result.answer.size() > kMaxOutputChars)
            Exit(1, QByteArray(), QStringLiteral("FindProxyForURL returned %1 characters").arg(result.answer.size()));
        Exit(0, result.answer.toUtf8(), QString());
    case PacEvaluation::TimedOut:
        Exit(2, QByteArray(), result.error);
    case PacEvaluation::ScriptError:
        break;
    }
    Exit(1, QByteArray(), result.error);
}
