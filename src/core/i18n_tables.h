#pragma once

#include <vector>

// The constant translation tables: one row per key, with its English, Arabic and Turkish text.
namespace I18nTables
{

// Filled with the product website's address (a setting of the build) when the tables are loaded.
#define WEBSITE_LINE "{website}"

struct Row {
    const char *key;
    const char *en;
    const char *ar;
    const char *tr;
};

const std::vector<Row> &uiRows();    // the interface texts, in table order
const std::vector<Row> &errorRows(); // the error sentences by error code

} // namespace I18nTables
