// A one-page PDF for the preview tests: a page of 100 × 50 points whose content stream is
// `drawing`, with its cross-reference table at the right offsets so the renderer takes it as it is.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::test {

// A blue square of one point in the page's corner.
inline constexpr std::string_view kBlueDot = "0 0 1 rg 0 0 1 1 re f";

// `comment_padding`, when given, adds a comment line of that many 'x' after the header (a file
// padded to a size); without it the header is followed by the objects.
inline std::string one_page_pdf(std::string_view drawing = kBlueDot,
                                std::optional<std::size_t> comment_padding = std::nullopt) {
  std::string out = "%PDF-1.4\n";
  if (comment_padding) out += "%" + std::string(*comment_padding, 'x') + "\n";
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 50] /Contents 4 0 R >>");
  // The stream's length counts the line end before "endstream".
  object("<< /Length " + std::to_string(drawing.size() + 1) + " >>\nstream\n" +
         std::string(drawing) + "\nendstream");
  const std::size_t xref = out.size();
  out += "xref\n0 5\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace vk::test
