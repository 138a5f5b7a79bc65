#include "updater/Products.h"

namespace {

// No update address for keys without a row.
const unsigned kNoUpdateUrl = 65535;

// In this order the display names also give the built-in products.
const Product kProducts[] = {
    {"host", "Vorlund Host", "Vorlund Host", "Vorlund Host", 0},
    // The console shares the Host product: it reports its updates, but is no
    // product of its own in a configuration.
    {"console", "", "", "Vorlund Host", 0},
    {"devkit", "", "", "", 0},
    {"home", "Vorlund Home", "Vorlund Home", "Vorlund Home", 1},
    {"home_oem", "Vorlund Home", "Vorlund Home", "Vorlund Home", 5},
    {"pro", "Vorlund Pro", "Vorlund Pro", "Vorlund Pro", 2},
    {"pro_plus", "Vorlund Pro", "Vorlund Pro", "Vorlund Pro", 2},
    {"viewer", "Vorlund Home Express", "", "", 3},
    {"mover", "", "Vorlund Mover", "Vorlund Mover", 1},
    {"remote", "Vorlund Remote", "Vorlund Remote", "Vorlund Remote", 6},
};

const Product kNoProduct = {"", "", "", "", kNoUpdateUrl};

} // namespace

const Product &ProductOf(const QString &key)
{
    for (const Product &product : kProducts)
        if (key == QLatin1String(product.key))
            return product;
    return kNoProduct;
}

QStringList BuiltInProductNames()
{
    QStringList names;
    for (const Product &product : kProducts) {
        const QString name = QString::fromLatin1(product.displayName);
        if (!name.isEmpty() && !names.contains(name))
            names.append(name);
    }
    return names;
}
