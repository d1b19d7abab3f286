#pragma once

// Small .xlsx packages made by hand (with libzip), for inputs that no writer makes: a text longer than a cell
// holds, crafted or damaged parts.

#include <zip.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace zendra::testing {

// A zip package made of the given parts (name -> content), for inputs no fixture needs to keep.
inline std::string make_package(const std::map<std::string, std::string>& parts) {
    TempDir dir("zendra-excel");
    const std::string path = (dir.path() / "p.zip").string();
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (z == nullptr) throw std::runtime_error("zip_open");
    for (const auto& [name, content] : parts) {
        zip_source_t* source = zip_source_buffer(z, content.data(), content.size(), 0);
        if (source == nullptr || zip_file_add(z, name.c_str(), source, ZIP_FL_OVERWRITE) < 0)
            throw std::runtime_error("zip_file_add");
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A one-sheet package whose sheet part is `sheet_part` as it stands, with an optional shared-string table.
inline std::string package_with_sheet_part(const std::string& sheet_part, const std::string& sst = "") {
    const std::string ns = "http://schemas.openxmlformats.org/";
    std::map<std::string, std::string> parts = {
        {"_rels/.rels", "<Relationships><Relationship Id=\"r\" Type=\"" + ns +
                            "officeDocument/2006/relationships/officeDocument\" "
                            "Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", "<workbook xmlns:r=\"" + ns +
                                "officeDocument/2006/relationships\"><sheets><sheet name=\"S\" sheetId=\"1\" "
                                "r:id=\"a\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"a\" Type=\"" + ns +
             "officeDocument/2006/relationships/worksheet\" Target=\"s.xml\"/>" +
             (sst.empty() ? ""
                          : "<Relationship Id=\"b\" Type=\"" + ns +
                                "officeDocument/2006/relationships/sharedStrings\" Target=\"t.xml\"/>") +
             "</Relationships>"},
        {"xl/s.xml", sheet_part},
    };
    if (!sst.empty()) parts["xl/t.xml"] = "<sst>" + sst + "</sst>";
    return make_package(parts);
}

// The same with `sheet_data` inside <sheetData>.
inline std::string sheet_package(const std::string& sheet_data, const std::string& sst = "") {
    return package_with_sheet_part("<worksheet><sheetData>" + sheet_data + "</sheetData></worksheet>", sst);
}

}  // namespace zendra::testing
