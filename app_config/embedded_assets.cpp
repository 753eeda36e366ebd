/*
 * Holds the embedded asset table and its brotli decoding. The table maps exact request paths to
 * compressed bytes in static storage. stored looks an entry up, and get decompresses the found
 * bytes anew on every call.
 */
#include <brotli/decode.h>

#include <array>
#include <memory>

#include "app_config/app_context.hpp"

namespace zoravik::config {
namespace {

// The placeholder page, kept as a brotli stream: a header for a 22-bit window, one uncompressed
// meta-block of 42 bytes (byte-order mark, the page, CR LF), then an empty last meta-block.
constexpr std::array<std::uint8_t, 46> kIndexHtml = {
    0x8B, 0x14, 0x80,                                               // stream and block header
    0xEF, 0xBB, 0xBF,                                               // byte-order mark
    '<',  'h',  't',  'm', 'l', '>', '<', 'b', 'o', 'd', 'y', '>',  //
    'p',  'l',  'a',  'c', 'e', 'h', 'o', 'l', 'd', 'e', 'r',       //
    '<',  '/',  'b',  'o', 'd', 'y', '>', '<', '/', 'h', 't', 'm', 'l', '>',  //
    '\r', '\n',                                                               //
    0x03,  // empty last meta-block
};

// Feeds the whole stream at once and drains output 4 KiB at a time, and the unique_ptr frees the
// decoder on every return. Only a complete stream returns text. A decoder error, a truncated
// stream that still needs input, or a failed decoder creation yields nullopt and drops any partial
// output.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 4096> chunk{};
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  while (true) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

}  // namespace

std::map<std::string, std::span<const std::uint8_t>, std::less<>> embedded_asset_table() {
  // Lookups compare the whole path, so the key must include its leading slash.
  return {{"/index.html", kIndexHtml}};
}

std::optional<std::span<const std::uint8_t>> EmbeddedAssets::stored(std::string_view path) const {
  const auto it = stored_.find(path);
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
  const auto bytes = stored(path);
  if (!bytes) return std::nullopt;
  return brotli_decode(*bytes);
}

}  // namespace zoravik::config
