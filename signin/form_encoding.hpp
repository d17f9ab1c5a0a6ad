#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

using FormMembers = std::vector<std::pair<std::string, std::string>>;

// Form-encodes the bytes of text: letters, digits and "_.-~" stay, a space becomes "+",
// every other byte becomes "%XX" with upper-case hexadecimal digits.
std::string form_encode(std::string_view text);

// name=value pairs, each side form-encoded, joined by "&"; empty values are still written.
std::string form_query(const FormMembers& members);

// Undoes form encoding: "+" is a space, "%XX" a byte; a "%" without two hex digits stays.
std::string form_decode(std::string_view text);

// Splits a query (without "?") into its members in order; empty pieces are skipped and a
// piece without "=" is a name with an empty value.
FormMembers parse_form_query(std::string_view query);

// The first value of name, if the member is present.
const std::string* first_value(const FormMembers& members, std::string_view name);

}  // namespace velmora
