// zorvane-printer-app: a PAPPL printer application for the Zorvane printers
// on USB and parallel ports, with PAPPL's main loop and sub-commands
// (server, add, devices, drivers, submit, jobs, status, shutdown, ...).
#include <pappl/pappl.h>

#include <cstring>

#include "printerapp/app.h"
#include "printerapp/constants.h"
#include "printerapp/device.h"

namespace {

// PAPPL's options that take a value in the next argument.
constexpr const char kValueOptions[] = "dijmnotuvAU";

// Whether the sub-command is "server": the first argument that is neither
// an option nor an option's value.
bool isServer(int argc, char *argv[]) {
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-') return strcmp(arg, "server") == 0;
        if (arg[1] != '\0' && arg[2] == '\0' && strchr(kValueOptions, arg[1]) != nullptr) i++;
    }
    return false;
}

}  // namespace

int main(int argc, char *argv[]) {
    static AppContext context;
    context.serving = isServer(argc, argv);
    registerDeviceSchemes();
    return papplMainloop(argc, argv, printerapp::kVersion, printerapp::kFooterHtml, appDriverCount,
                         appDrivers, nullptr, appDriverCallback, nullptr, nullptr, appSystemCallback, nullptr,
                         &context);
}
