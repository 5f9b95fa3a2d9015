// What the program's callbacks share: the model read from its PPD and the
// programs the document routes run, fixed once when the server starts.
#pragma once

#include <string>

#include "printerapp/driver.h"

struct AppContext {
    ModelData model;
    std::string filterPath;   // pstozorvaneopvp
    std::string pdfToPsPath;  // pdftops
    std::string stateFile;    // printers survive a restart here
    bool serving = false;     // the "server" sub-command: listen, keep state, read status
    bool announce = false;    // DNS-SD: only when it listens beyond loopback
};
