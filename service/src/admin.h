#pragma once

#include <string>
#include <vector>

int runAdmin(const std::vector<std::string> &args);
std::string adminUsage();
