// Reads a JSON array of addresses (the file named by the one argument) and writes, as a JSON
// array in the same order, each address as the reader serialises it, or null where it refuses
// the address. The differential test runs it beside Node's URL.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "web_url/web_url.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: web_url_tool <addresses.json>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  const auto addresses = nlohmann::json::parse(in);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& address : addresses) {
    const auto url = zoravik::web_url::parse_web_url(address.get<std::string>());
    out.push_back(url ? nlohmann::json(zoravik::web_url::href(*url)) : nlohmann::json(nullptr));
  }
  std::cout << out.dump() << "\n";
  return 0;
}
