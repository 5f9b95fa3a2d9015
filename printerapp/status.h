// The printer's status text (one "keyword message" entry a line, parsed by
// the bidi format library as the backends parse it) turned into IPP
// printer-state-reasons and printer-supply values, and the last status of
// each device, kept by device URI so that every thread sees the same.
#pragma once

#include <pappl/pappl.h>

#include <string>
#include <vector>

struct PrinterStatus {
    pappl_preason_t reasons = PAPPL_PREASON_NONE;  // reasons of the printer's keywords
    std::vector<pappl_supply_t> supplies;          // media and toner, with coarse levels
    std::string message;                           // the entries' messages, "; "-separated
};

// Parses a batch of status text. Returns the number of entries read (0: the
// text holds none, and *status is left as it was).
int parsePrinterStatus(const std::string &text, PrinterStatus *status);

// The supplies with their levels unknown, no reasons: before the printer
// has said anything.
PrinterStatus unknownPrinterStatus();

// The reason bit of one keyword, with its severity suffix (-report,
// -warning, -error) ignored; PAPPL_PREASON_OTHER for a keyword IPP has but
// PAPPL does not name, PAPPL_PREASON_NONE for "none".
pappl_preason_t reasonOfKeyword(const std::string &keyword);

// Applies a status to the printer: its device reasons become exactly the
// status's, and its supplies the status's.
void applyPrinterStatus(pappl_printer_t *printer, const PrinterStatus &status);

// Keeps the last status read from the device at uri. Returns 0.
int rememberDeviceStatus(const std::string &uri, const PrinterStatus &status);
// The reasons last read from the device at uri; none when never read.
pappl_preason_t rememberedDeviceReasons(const std::string &uri);
