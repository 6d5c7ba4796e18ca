#pragma once

// The two root-owned programs the helper runs, nft and ip: from fixed paths, with generated
// arguments, never through a shell.

#include <string>
#include <vector>

namespace SystemTools
{

const std::string &nft();
const std::string &ip();

// Runs tool with args, feeding input on its standard input; the exit status, or -1. The first
// line of what it wrote to standard error goes to *message, its standard output to *output.
int run(const std::string &tool, const std::vector<std::string> &args, const std::string &input,
        std::string *message = nullptr, std::string *output = nullptr);

} // namespace SystemTools
