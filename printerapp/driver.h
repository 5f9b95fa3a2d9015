// The model's PPD (the one the package ships) turned into PAPPL driver data,
// once: media sizes, resolutions, sides and their defaults, as IPP
// Everywhere attributes.
#pragma once

#include <pappl/pappl.h>

#include <string>
#include <vector>

struct ModelMedia {
    std::string pwg;  // PWG self-describing name, e.g. iso_a4_210x297mm
    std::string ppd;  // the PPD's PageSize choice, e.g. A4
};

struct ModelData {
    std::string ppdPath;
    std::string makeModel;  // *NickName
    std::vector<ModelMedia> media;
    size_t defaultMedia = 0;       // index into media
    std::vector<int> resolutions;  // dots per inch, square
    int defaultResolution = 0;
    bool duplex = false;  // the PPD has a Duplex option with DuplexNoTumble
    int leftRight = 0;    // margins in hundredths of millimetres
    int bottomTop = 0;
};

// Reads the PPD at path. Returns 0, or -1 (with a reason in *error) when it
// cannot be read or names no page size or no resolution.
int loadModel(const std::string &path, ModelData *model, std::string *error);

// Fills PAPPL's driver data from the model, with the printer's own data
// language as the driver's format. The model must outlive the printer.
// Returns 0.
int fillDriverData(const ModelData &model, pappl_pr_driver_data_t *data);

// The PPD's PageSize choice for a PWG media name; the default's when the
// name is not one of the model's.
std::string ppdPageSize(const ModelData &model, const char *pwgName);
