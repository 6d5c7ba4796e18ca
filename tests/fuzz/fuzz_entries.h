#pragma once

#include <cstddef>
#include <cstdint>

// Fuzzing entry points, shared by the libFuzzer executables and the regression test that replays
// their corpus and every crash found so far.
namespace QarnFuzz
{

// One share link (the input's bytes as UTF-8) through the converter.
void link(const std::uint8_t *data, std::size_t size);
// One answer body of the service through decoding and every rule that reads such answers.
void apiAnswer(const std::uint8_t *data, std::size_t size);

} // namespace QarnFuzz
