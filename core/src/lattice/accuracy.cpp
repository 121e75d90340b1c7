/*
 * Formats the loss of a failed Ewald cancellation check and builds the NotConverged error that
 * reports it.
 */
#include "lattice/accuracy.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace quorix_core::lattice::accuracy {

std::string loss_text(double loss) {
  if (std::isnan(loss)) return "NaN";
  if (std::isinf(loss)) return loss > 0 ? "inf" : "-inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.0e", loss);  // "3e-03", "1e+01"
  const std::string printed(buffer);
  const std::size_t e = printed.find('e');
  std::string text = printed.substr(0, e + 1);
  // %.0e gives one digit and a signed exponent of at least two digits; the sign is kept only when
  // negative and leading zeros are skipped but the last digit kept, so 3e-03 becomes 3e-3 and
  // 5e+00 becomes 5e0.
  std::size_t digits = e + 1;
  if (printed[digits] == '-') text += '-';
  if (printed[digits] == '-' || printed[digits] == '+') ++digits;
  while (digits + 1 < printed.size() && printed[digits] == '0') ++digits;
  return text + printed.substr(digits);
}

Error too_small(bool derivative, double loss) {
  const char* wording = derivative ? "of |dS| + max(|S|, 1) s in a derivative" : "of max(|S|, 1)";
  return Error::not_converged("Ewald split too small: its cancelling parts lose about " + loss_text(loss) + " " +
                              wording + "; use a larger split (eta = 0 selects one)");
}

}  // namespace quorix_core::lattice::accuracy
