/*
 * Turns the printer's status text, parsed by the bidi parser, into PAPPL printer-state-reasons
 * bits, one joined message and two coarse supply levels, and applies them to a printer. Each
 * keyword loses its severity suffix before it is matched, and unmatched keywords become "other".
 * Separately, a map guarded by a lock keeps the last reasons reported for each device URI, for
 * reading back by URI.
 */
#include "printerapp/status.h"

#include <cstring>
#include <map>
#include <mutex>

#include "outside/bidiformat/bidiFormat.h"

namespace {

struct KeywordReason {
    const char *keyword;
    pappl_preason_t reason;
};

// printer-state-reasons keywords (without severity) and PAPPL's bits.
constexpr KeywordReason kReasons[] = {
    {"none", PAPPL_PREASON_NONE},
    {"other", PAPPL_PREASON_OTHER},
    {"cover-open", PAPPL_PREASON_COVER_OPEN},
    {"door-open", PAPPL_PREASON_DOOR_OPEN},
    {"input-tray-missing", PAPPL_PREASON_INPUT_TRAY_MISSING},
    {"marker-supply-empty", PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
    {"marker-supply-low", PAPPL_PREASON_MARKER_SUPPLY_LOW},
    {"marker-waste-almost-full", PAPPL_PREASON_MARKER_WASTE_ALMOST_FULL},
    {"marker-waste-full", PAPPL_PREASON_MARKER_WASTE_FULL},
    {"media-empty", PAPPL_PREASON_MEDIA_EMPTY},
    {"media-jam", PAPPL_PREASON_MEDIA_JAM},
    {"media-low", PAPPL_PREASON_MEDIA_LOW},
    {"media-needed", PAPPL_PREASON_MEDIA_NEEDED},
    {"offline", PAPPL_PREASON_OFFLINE},
    {"spool-area-full", PAPPL_PREASON_SPOOL_AREA_FULL},
    {"toner-empty", PAPPL_PREASON_TONER_EMPTY},
    {"toner-low", PAPPL_PREASON_TONER_LOW},
};

// Stripped from the end before lookup, so "toner-low-warning" matches "toner-low".
constexpr const char *kSeverities[] = {"-report", "-warning", "-error"};

// Supply levels the printer's reasons stand for: it says only "low" or
// "empty", so the levels are coarse.
constexpr int kLevelFull = 100;
constexpr int kLevelLow = 10;
constexpr int kLevelEmpty = 0;
// printer-supply's "unknown" level.
constexpr int kLevelUnknown = -2;

// A supply's level comes from two reason bits: the empty bit gives kLevelEmpty, the low bit gives
// kLevelLow, and neither gives kLevelFull.
struct SupplyRule {
    const char *description;
    pappl_supply_type_t type;
    pappl_supply_color_t color;
    pappl_preason_t low;
    pappl_preason_t empty;
};

// Each rule gives one supply, in this order: black toner, then paper.
constexpr SupplyRule kSupplies[] = {
    {"Black Toner", PAPPL_SUPPLY_TYPE_TONER, PAPPL_SUPPLY_COLOR_BLACK, PAPPL_PREASON_TONER_LOW,
     PAPPL_PREASON_TONER_EMPTY},
    {"Paper", PAPPL_SUPPLY_TYPE_OTHER, PAPPL_SUPPLY_COLOR_NO_COLOR, PAPPL_PREASON_MEDIA_LOW,
     PAPPL_PREASON_MEDIA_EMPTY},
};

std::mutex gBoardLock;
// Holds the latest reasons per device URI; each report replaces the earlier one.
std::map<std::string, pappl_preason_t> gBoard;

std::vector<pappl_supply_t> suppliesOf(pappl_preason_t reasons, bool known) {
    std::vector<pappl_supply_t> supplies;
    for (const SupplyRule &rule : kSupplies) {
        pappl_supply_t supply = {};
        supply.color = rule.color;
        // Copies at most size minus one bytes into a zeroed struct, so the description always ends
        // in a zero byte.
        strncpy(supply.description, rule.description, sizeof supply.description - 1);
        supply.is_consumed = true;
        supply.type = rule.type;
        // The empty bit is tested before the low bit, so a supply reported both low and empty has
        // level 0. Unknown gives -2 for every supply.
        supply.level = !known                   ? kLevelUnknown
                       : (reasons & rule.empty) ? kLevelEmpty
                       : (reasons & rule.low)   ? kLevelLow
                                                : kLevelFull;
        supplies.push_back(supply);
    }
    return supplies;
}

}  // namespace

// Only the first suffix that matches is removed, and only when something remains before it, so
// "-error" alone is looked up whole and gives PAPPL_PREASON_OTHER.
pappl_preason_t reasonOfKeyword(const std::string &keyword) {
    std::string bare = keyword;
    for (const char *severity : kSeverities) {
        size_t length = strlen(severity);
        if (bare.size() > length && bare.compare(bare.size() - length, length, severity) == 0) {
            bare.resize(bare.size() - length);
            break;
        }
    }
    for (const KeywordReason &entry : kReasons) {
        if (bare == entry.keyword) return entry.reason;
    }
    return PAPPL_PREASON_OTHER;
}

// A count of zero or less leaves *status unchanged and returns 0. For example, entries
// "toner-low-warning" with message "Toner low" and "media-empty-error" with no message give
// TONER_LOW and MEDIA_EMPTY, message "Toner low", toner level 10 and paper level 0.
int parsePrinterStatus(const std::string &text, PrinterStatus *status) {
    BidiParser *parser = newParser();
    int count = parseParserFromBuff(parser, text.data(), static_cast<int>(text.size()));
    if (count <= 0) {
        deleteParser(parser);
        return 0;
    }
    PrinterStatus parsed;
    unsigned reasons = 0;
    for (BidiStatusEntry *entry = fetchEntryFromParser(parser); entry != nullptr; entry = entry->next) {
        // "none" maps to no bits, so it adds nothing to the reasons.
        reasons |= reasonOfKeyword(entry->printerState);
        if (entry->message[0] != '\0') {
            if (!parsed.message.empty()) parsed.message += "; ";
            parsed.message += entry->message;
        }
    }
    deleteParser(parser);
    parsed.reasons = static_cast<pappl_preason_t>(reasons);
    parsed.supplies = suppliesOf(parsed.reasons, true);
    *status = parsed;
    return count;
}

// Both supplies are reported with the unknown level, -2.
PrinterStatus unknownPrinterStatus() {
    PrinterStatus status;
    status.supplies = suppliesOf(PAPPL_PREASON_NONE, false);
    return status;
}

void applyPrinterStatus(pappl_printer_t *printer, const PrinterStatus &status) {
    // Device-status bits missing from the new report are cleared, so a condition the printer no
    // longer reports goes away, and bits outside PAPPL_PREASON_DEVICE_STATUS are left alone.
    pappl_preason_t remove = static_cast<pappl_preason_t>(PAPPL_PREASON_DEVICE_STATUS & ~status.reasons);
    papplPrinterSetReasons(printer, status.reasons, remove);
    // A local copy is made because papplPrinterSetSupplies takes a non-const pointer.
    std::vector<pappl_supply_t> supplies = status.supplies;
    papplPrinterSetSupplies(printer, static_cast<int>(supplies.size()), supplies.data());
}

int rememberDeviceStatus(const std::string &uri, const PrinterStatus &status) {
    std::lock_guard<std::mutex> hold(gBoardLock);
    gBoard[uri] = status.reasons;
    return 0;
}

// A URI that has never reported returns PAPPL_PREASON_NONE.
pappl_preason_t rememberedDeviceReasons(const std::string &uri) {
    std::lock_guard<std::mutex> hold(gBoardLock);
    auto found = gBoard.find(uri);
    if (found == gBoard.end()) return PAPPL_PREASON_NONE;
    return found->second;
}
