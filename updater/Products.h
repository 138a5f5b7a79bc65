#pragma once
// The products a run can serve, by the key given with -u, in one table.
#include <QString>
#include <QStringList>

struct Product {
    const char *key;             // the -u value
    const char *applicationName; // where the user settings live; "" none
    const char *displayName;     // added to a configuration that lacks it; "" none
    const char *servedProduct;   // whose updates this key reports and installs; "" none
    unsigned updateUrlCode;      // for GetDefaultUpdateUrl
};

// The row of key; a row of empty names (and no update address) for "file"
// and any other key.
const Product &ProductOf(const QString &key);

// The products every configuration starts from, so that a run without a
// configuration file still has a product to merge a description into.
QStringList BuiltInProductNames();
