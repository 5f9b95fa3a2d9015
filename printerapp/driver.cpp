/*
 * Reads a model PPD with libcups into ModelData and turns it into PAPPL driver data. loadModel
 * marks the PPD's defaults, then maps each page size to a PWG media, by PPD name first and by
 * dimensions second. It also collects the resolutions and the duplex choice, and fails when no
 * size or no resolution remains. fillDriverData copies the model into pappl_pr_driver_data_t; its
 * media names point into the model's strings, so the ModelData must outlive the driver data.
 * ppdPageSize maps a PWG name back to the PPD's size name.
 */
#include "printerapp/driver.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// libcups marks its PPD interface deprecated, yet it is the one reader of the
// PPD the scheduler uses; the warnings are silenced in this file alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/ppd.h>

#include "printerapp/constants.h"

namespace {

constexpr double kPointsPerInch = 72.0;
constexpr double kHundredthMmPerInch = 2540.0;

int hundredthMm(float points) {
    // Converts points to hundredths of a millimetre: a 612-point width gives 612 × 2540 / 72 =
    // 21590.
    return static_cast<int>(lround(points * kHundredthMmPerInch / kPointsPerInch));
}

// "300dpi" or "300x300dpi": the horizontal resolution; 0 for anything else.
int dpiOf(const char *choice) {
    char *end = nullptr;
    long dpi = strtol(choice, &end, 10);
    // strtol stops at the first non-digit, so "300x300dpi" gives 300; "draft" (no digits), zero,
    // negative values and values above 9600 give 0.
    if (dpi <= 0 || dpi > 9600 || end == choice) return 0;
    return static_cast<int>(dpi);
}

}  // namespace

int loadModel(const std::string &path, ModelData *model, std::string *error) {
    ppd_file_t *ppd = ppdOpenFile(path.c_str());
    if (ppd == nullptr) {
        *error = "cannot read the model's PPD " + path;
        return -1;
    }
    // Marking the defaults is what lets ppdFindMarkedChoice return the PPD's default size and
    // resolution.
    ppdMarkDefaults(ppd);
    ModelData loaded;
    loaded.ppdPath = path;
    loaded.makeModel = ppd->nickname != nullptr ? ppd->nickname : "Zorvane Demo Printer";
    ppd_choice_t *marked = ppdFindMarkedChoice(ppd, "PageSize");
    for (int i = 0; i < ppd->num_sizes && loaded.media.size() < PAPPL_MAX_MEDIA; i++) {
        const ppd_size_t &size = ppd->sizes[i];
        pwg_media_t *pwg = pwgMediaForPPD(size.name);
        if (pwg == nullptr) pwg = pwgMediaForSize(hundredthMm(size.width), hundredthMm(size.length));
        // Sizes with no PWG match are skipped, so defaultMedia indexes the loaded media, not the
        // PPD's size list.
        if (pwg == nullptr) continue;
        if (marked != nullptr && strcmp(marked->choice, size.name) == 0)
            loaded.defaultMedia = loaded.media.size();
        loaded.media.push_back({pwg->pwg, size.name});
        // The largest unprintable edge of any size is the margin of all.
        loaded.leftRight =
            std::max(loaded.leftRight, hundredthMm(std::max(size.left, size.width - size.right)));
        loaded.bottomTop =
            std::max(loaded.bottomTop, hundredthMm(std::max(size.bottom, size.length - size.top)));
    }
    if (ppd_option_t *option = ppdFindOption(ppd, "Resolution")) {
        for (int i = 0; i < option->num_choices && loaded.resolutions.size() < PAPPL_MAX_RESOLUTION; i++) {
            int dpi = dpiOf(option->choices[i].choice);
            if (dpi > 0) loaded.resolutions.push_back(dpi);
        }
        if (ppd_choice_t *choice = ppdFindMarkedChoice(ppd, "Resolution"))
            loaded.defaultResolution = dpiOf(choice->choice);
    }
    // When the marked resolution cannot be parsed, the first listed one becomes the default.
    if (loaded.defaultResolution == 0 && !loaded.resolutions.empty())
        loaded.defaultResolution = loaded.resolutions[0];
    loaded.duplex = ppdFindChoice(ppdFindOption(ppd, "Duplex"), "DuplexNoTumble") != nullptr;
    ppdClose(ppd);
    // ModelData stays unchanged on either failure; it is only assigned at the end.
    if (loaded.media.empty() || loaded.resolutions.empty()) {
        *error = "the model's PPD " + path + " names no page size or no resolution";
        return -1;
    }
    *model = loaded;
    return 0;
}

int fillDriverData(const ModelData &model, pappl_pr_driver_data_t *data) {
    data->format = printerapp::kPrinterFormat;
    strncpy(data->make_and_model, model.makeModel.c_str(), sizeof data->make_and_model - 1);
    data->ppm = 1;
    data->kind = PAPPL_KIND_DOCUMENT;
    data->has_supplies = true;
    data->orient_default = IPP_ORIENT_PORTRAIT;
    data->color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_MONOCHROME;
    data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
    data->content_default = PAPPL_CONTENT_AUTO;
    data->quality_default = IPP_QUALITY_NORMAL;
    data->scaling_default = PAPPL_SCALING_AUTO;
    data->raster_types =
        PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_BLACK_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    // Raster is forced to 8-bit sGray whatever the client asks for.
    data->force_raster_type = PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    data->duplex = model.duplex ? PAPPL_DUPLEX_NORMAL : PAPPL_DUPLEX_NONE;
    data->sides_supported = PAPPL_SIDES_ONE_SIDED;
    if (model.duplex)
        data->sides_supported |= PAPPL_SIDES_TWO_SIDED_LONG_EDGE | PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
    data->sides_default = PAPPL_SIDES_ONE_SIDED;
    data->finishings = PAPPL_FINISHINGS_NONE;
    data->num_resolution = static_cast<int>(model.resolutions.size());
    for (int i = 0; i < data->num_resolution; i++) {
        data->x_resolution[i] = model.resolutions[static_cast<size_t>(i)];
        data->y_resolution[i] = model.resolutions[static_cast<size_t>(i)];
    }
    data->x_default = data->y_default = model.defaultResolution;
    // Borderless only when both margins came out as zero for every size.
    data->borderless = model.leftRight == 0 && model.bottomTop == 0;
    data->left_right = model.leftRight;
    data->bottom_top = model.bottomTop;
    data->num_media = static_cast<int>(model.media.size());
    for (int i = 0; i < data->num_media; i++)
        data->media[i] = model.media[static_cast<size_t>(i)].pwg.c_str();
    data->num_source = 1;
    data->source[0] = "main";
    pappl_media_col_t &media = data->media_default;
    const ModelMedia &chosen = model.media[model.defaultMedia];
    pwg_media_t *pwg = pwgMediaForPWG(chosen.pwg.c_str());
    strncpy(media.size_name, chosen.pwg.c_str(), sizeof media.size_name - 1);
    // When the PWG table has no entry, the width and length are left as they were.
    if (pwg != nullptr) {
        media.size_width = pwg->width;
        media.size_length = pwg->length;
    }
    media.left_margin = media.right_margin = model.leftRight;
    media.bottom_margin = media.top_margin = model.bottomTop;
    strncpy(media.source, "main", sizeof media.source - 1);
    strncpy(media.type, "stationery", sizeof media.type - 1);
    // The one ready media is the default media, with margins from the model.
    data->media_ready[0] = media;
    data->num_type = 1;
    data->type[0] = "stationery";
    return 0;
}

std::string ppdPageSize(const ModelData &model, const char *pwgName) {
    for (const ModelMedia &media : model.media) {
        if (pwgName != nullptr && media.pwg == pwgName) return media.ppd;
    }
    // A null or unknown name falls back to the default size's PPD name.
    return model.media[model.defaultMedia].ppd;
}

#pragma GCC diagnostic pop
