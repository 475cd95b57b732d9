#pragma once
// Splitting a request's channel parameter into channel names.
#include <string>
#include <string_view>
#include <vector>

// The lenient delimited-text rule: "," separates names; runs of blanks and
// control characters also separate them and are dropped around names; two
// commas in a row give an empty name, a trailing comma a last empty name; a
// name in double quotes ("" for a quote inside) may hold commas and blanks.
std::vector<std::string> SplitDelimitedText(std::string_view Text);
