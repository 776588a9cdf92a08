#include "Wording.h"

#include <cctype>
#include <map>
#include <set>

namespace {

// The number of the place marker at text[i] ("%12"), or 0 when there is none.
int MarkerAt(const std::string& text, std::size_t i, std::size_t& length) {
    if (text[i] != '%' || i + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        return 0;
    }
    int number = text[i + 1] - '0';
    length = 2;
    if (i + 2 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 2]))) {
        number = number * 10 + (text[i + 2] - '0');
        length = 3;
    }
    return number;
}

} // namespace

std::string ArgList(const std::string& text, const std::vector<std::string>& values) {
    std::set<int> numbers;
    std::size_t length = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (const int number = MarkerAt(text, i, length)) {
            numbers.insert(number);
        }
    }
    // The lowest markers, as many as there are values, and the value of each.
    std::map<int, const std::string*> valueOf;
    auto value = values.begin();
    for (auto number = numbers.begin(); number != numbers.end() && value != values.end();
         ++number, ++value) {
        valueOf[*number] = &*value;
    }
    std::string result;
    for (std::size_t i = 0; i < text.size();) {
        const auto found = valueOf.find(MarkerAt(text, i, length));
        if (found != valueOf.end()) {
            result += *found->second;
            i += length;
        } else {
            result += text[i++];
        }
    }
    return result;
}
