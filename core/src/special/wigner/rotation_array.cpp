/*
 * Evaluates D over broadcast arrays and differentiates it with respect to the three angles. create
 * fixes the common length and keeps the inputs. element re-reads one broadcast entry, applies the
 * checks of wigner_d and returns the phase e with d and its beta-derivative along a chosen
 * tangent. pushforward and pullback combine these by the product rule for D = e d, with de = -i(m
 * dalpha + k dgamma) e. wigner_d_array builds the record first and evaluates the values from the
 * vectors it holds.
 */
#include "special/wigner/rotation_array.hpp"

#include "numerics/broadcast.hpp"

namespace quorix_core::special::wigner {

namespace broadcast = numerics::broadcast;

namespace {

// -i v
Complex times_minus_i(Complex v) { return {v.im, -v.re}; }

}  // namespace

struct WignerDResidual::Element {
  WignerLabels labels;
  Complex phase;
  SmallDJet small;
};

Result<WignerDResidual> WignerDResidual::create(std::vector<WignerLabels> labels, std::vector<Complex> alpha,
                                                std::vector<Complex> beta, std::vector<Complex> gamma) {
  const auto length = broadcast::common_length({labels.size(), alpha.size(), beta.size(), gamma.size()});
  if (!length) return Error::invalid(wigner_array_text);
  return WignerDResidual(std::move(labels), std::move(alpha), std::move(beta), std::move(gamma), *length);
}

Result<WignerDResidual::Element> WignerDResidual::element(std::size_t i, Complex t) const {
  const WignerLabels& labels = broadcast::read(labels_, i);
  const Complex alpha = broadcast::read(alpha_, i);
  const Complex beta = broadcast::read(beta_, i);
  const Complex gamma = broadcast::read(gamma_, i);
  // The checks run in the same order as in wigner_d, angles before the degree, so both paths
  // report the same error.
  if (!is_finite(alpha) || !is_finite(beta) || !is_finite(gamma)) return Error::invalid(wigner_angles_text);
  if (labels.l > wigner_max_degree) return Error::invalid(wigner_degree_text);
  Complex phase = wigner_phase(labels.m, labels.k, alpha, gamma);
  // Orders beyond the degree have zero derivatives also where the phase overflows.
  if (!is_finite(phase) && wigner_orders_exceed(labels.l, labels.m, labels.k)) phase = Complex{};
  return Element{labels, phase, wigner_small_d_jet(labels.l, labels.m, labels.k, beta, t)};
}

Result<std::vector<Complex>> WignerDResidual::pushforward(std::span<const Complex> alpha_tangent,
                                                          std::span<const Complex> beta_tangent,
                                                          std::span<const Complex> gamma_tangent) const {
  return broadcast::pushforward(
      length_, {alpha_tangent, beta_tangent, gamma_tangent}, wigner_tangent_text, wigner_parallel_threshold,
      [&](std::size_t i) -> Result<Complex> {
        const Complex ta = broadcast::read(alpha_tangent, i);
        const Complex tb = broadcast::read(beta_tangent, i);
        const Complex tg = broadcast::read(gamma_tangent, i);
        // All-zero tangents return +0 before element is called, so an invalid element raises no
        // error in that case.
        if (is_zero(ta) && is_zero(tb) && is_zero(tg)) return Complex{};
        Result<Element> el = element(i, tb);
        if (!el) return std::move(el).error();
        const Complex e = el->phase;
        const Complex d = el->small.value;
        const Complex v = el->small.slope;  // dd/dbeta tb
        const double fm = static_cast<double>(el->labels.m);
        const double fk = static_cast<double>(el->labels.k);
        // s = m ta + k tg is the tangent of m alpha + k gamma, so u = -i s e is the tangent of the
        // phase.
        const Complex s{fm * ta.re + fk * tg.re, fm * ta.im + fk * tg.im};
        const Complex u = times_minus_i(s) * e;
        // This is the product rule u d + e v, written out component by component.
        const Complex out{(u.re * d.re - u.im * d.im) + (e.re * v.re - e.im * v.im),
                          (u.re * d.im + u.im * d.re) + (e.im * v.re + e.re * v.im)};
        // e d is checked too, so an element whose value wigner_d would reject also fails here.
        if (!is_finite(e * d) || !is_finite(out)) return Error::special_function(wigner_derivative_text);
        return out;
      });
}

Result<std::array<std::vector<Complex>, 3>> WignerDResidual::pullback(std::span<const Complex> cotangent) const {
  return broadcast::pullback<3>(
      length_, cotangent, wigner_cotangent_text, {alpha_.size(), beta_.size(), gamma_.size()},
      wigner_parallel_threshold, [&](std::size_t i, Complex w) -> Result<std::array<Complex, 3>> {
        // A zero cotangent gives zero gradients without validating the element.
        if (is_zero(w)) return std::array<Complex, 3>{};
        // With tangent 1 the slope is the plain derivative dd/dbeta.
        Result<Element> el = element(i, Complex{1.0, 0.0});
        if (!el) return std::move(el).error();
        const Complex e = el->phase;
        const Complex d = el->small.value;
        const Complex d_alpha = times_minus_i(e * static_cast<double>(el->labels.m)) * d;
        const Complex d_beta = e * el->small.slope;
        const Complex d_gamma = times_minus_i(e * static_cast<double>(el->labels.k)) * d;
        if (!is_finite(e * d) || !is_finite(d_alpha) || !is_finite(d_beta) || !is_finite(d_gamma))
          return Error::special_function(wigner_derivative_text);
        // Each partial derivative is conjugated before scaling by w.
        return std::array<Complex, 3>{conj(d_alpha) * w, conj(d_beta) * w, conj(d_gamma) * w};
      });
}

Result<WignerDArray> wigner_d_array(std::vector<WignerLabels> labels, std::vector<Complex> alpha,
                                    std::vector<Complex> beta, std::vector<Complex> gamma) {
  // The inputs move into the record, and the values are read back through its accessors; they are
  // computed before the record itself is moved into the result.
  Result<WignerDResidual> residual =
      WignerDResidual::create(std::move(labels), std::move(alpha), std::move(beta), std::move(gamma));
  if (!residual) return std::move(residual).error();
  const WignerDResidual& r = *residual;
  Result<std::vector<Complex>> values =
      broadcast::map(r.length(), wigner_parallel_threshold, 1, [&](std::size_t i) -> Result<Complex> {
        const WignerLabels& lab = broadcast::read(r.labels(), i);
        return wigner_d(lab.l, lab.m, lab.k,
                        {broadcast::read(r.alpha(), i), broadcast::read(r.beta(), i), broadcast::read(r.gamma(), i)});
      });
  if (!values) return std::move(values).error();
  return WignerDArray{std::move(*values), std::move(*residual)};
}

}  // namespace quorix_core::special::wigner
