// The one file that reads the generated build settings. It is compiled into each program
// rather than into the library, so that a test build of the program can differ from the
// shipped one in its settings alone (a key of its own, the package URL from the environment)
// without building the library twice.
#include "updatesettings.h"

#include "buildsettings.h"

UpdateSettings UpdateSettings::defaults()
{
    BuildValues values;
#ifdef TOLVA_PACKAGE_URL_VARIABLE
    // A test build: the test that runs it serves the package at a port of its own and names
    // it here, so that test runs at once on one machine never meet. Never the shipped program.
    values.packageUrl = qEnvironmentVariable(TOLVA_PACKAGE_URL_VARIABLE);
#else
    values.packageUrl = QStringLiteral(TOLVA_PACKAGE_URL);
#endif
    values.installFolder = QStringLiteral(TOLVA_INSTALL_DIR);
    values.publicKey = QStringLiteral(TOLVA_PUBLIC_KEY);
    values.caCertificates = QByteArrayLiteral(TOLVA_CA_CERTIFICATES);
    values.rootKeys = QStringLiteral(TOLVA_ROOT_KEYS);
    values.product = QStringLiteral(TOLVA_PRODUCT);
    values.channel = QStringLiteral(TOLVA_CHANNEL);
    values.requireExpiry = TOLVA_REQUIRE_EXPIRY;
    values.requireVersion = TOLVA_REQUIRE_VERSION;
    values.minimumTimestamp = TOLVA_MIN_TIMESTAMP;
    values.minimumKeysVersion = TOLVA_MIN_KEYS_VERSION;
    UpdateSettings settings = fromBuildValues(values);
#ifdef TOLVA_PACKAGE_URL_VARIABLE
    // A benchmark measures what writing the staged files to the disk costs.
    settings.flushStagedFiles = qEnvironmentVariableIsEmpty("TOLVA_TEST_NO_FLUSH");
#endif
    return settings;
}
