/*
 * Fits smoothing splines to fixed point sets and compares the knot count, the residual sum fp and
 * the values at six points with stored reference results. The values include points before the
 * first x and after the last. The CASES table drives one loop, and close gives each comparison a
 * tolerance that is relative for large values and absolute near zero. A second pass evaluates the
 * same points in reverse and needs bit-identical values. A last table of bad inputs must yield the
 * invalid status, and evaluating such a fit must throw.
 */
#include "check.hpp"

#include <kvx/kernels/smoothing_spline.hpp>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

using namespace kvx::kernels;

namespace {

// Reference fits: knot count, residual sum and values (inside the data, and
// extrapolated on both sides) of the smoothing spline with the smoothing
// factor equal to the number of points, as scipy's UnivariateSpline computes
// them for the same points.
struct Case {
    // Printed on stderr with the point when a value misses, so the failing case can be found.
    const char *name;
    std::vector<double> x, y;
    // The degree is passed both to the fit and, separately, to evaluate_spline.
    int k;
    // Expected length of fit.t.
    size_t knots;
    double fp;
    // u and value are paired by index and must have the same length.
    std::vector<double> u, value;
};

// In the wave x the values 4, 11, 12 and 20 are absent, so the spacing is uneven and u = 4.0 falls
// between data points. Every u list starts below the first x and ends above the last.
const std::vector<Case> CASES = {
    {"wave k=3", {0.0, 1.0, 2.0, 3.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 13.0, 14.0, 15.0, 16.0, 17.0, 18.0, 19.0, 21.0, 22.0, 23.0, 24.0, 25.0, 26.0, 27.0, 28.0, 29.0},
     {0.0009841226859860594, 1.4572514569327275, 2.1327579884087946, 2.5336437868958597, 3.614155652339667, 3.033072297656283, 3.503079332545666, 4.097049766160887, 2.328673455274379, 2.233212594220263, 6.191509672987701, 8.191709692911084, 10.496084904601542, 12.405273178784917, 15.908938595445205, 19.137246147114087, 19.878387378266392, 24.247704115432665, 24.433773386834613, 26.087039550472767, 26.80363162609768, 29.429863762472145, 30.30256340758808, 33.72420279685789, 36.387867681845435, 39.43196945938991}, 3, 11, 25.999389678933014,
     {-1.5, 0.5, 4.0, 16.25, 28.5, 31.0},
     {-3.092201186707929, 0.9676194892775587, 2.8142177390508416, 13.43481160393495, 37.3196836926281, 45.94585490048525}},
    {"wave k=5", {0.0, 1.0, 2.0, 3.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 13.0, 14.0, 15.0, 16.0, 17.0, 18.0, 19.0, 21.0, 22.0, 23.0, 24.0, 25.0, 26.0, 27.0, 28.0, 29.0},
     {0.0009841226859860594, 1.4572514569327275, 2.1327579884087946, 2.5336437868958597, 3.614155652339667, 3.033072297656283, 3.503079332545666, 4.097049766160887, 2.328673455274379, 2.233212594220263, 6.191509672987701, 8.191709692911084, 10.496084904601542, 12.405273178784917, 15.908938595445205, 19.137246147114087, 19.878387378266392, 24.247704115432665, 24.433773386834613, 26.087039550472767, 26.80363162609768, 29.429863762472145, 30.30256340758808, 33.72420279685789, 36.387867681845435, 39.43196945938991}, 5, 12, 17.26848471055259,
     {-1.5, 0.5, 4.0, 16.25, 28.5, 31.0},
     {-8.397284229917418, 0.6105681299176409, 3.5013988775650926, 13.690746519316294, 37.64549408408358, 51.87736698485858}},
    {"walk k=1", {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0},
     {-5.9472369784037635, 0.36059789579459656, 10.754139128032172, 21.063356573417657, 39.24181756070709, 35.38992375220471, 40.83169563973151, 37.16947882115914, 22.920993691095788, 15.88240248570707, 17.24402587023969, 8.092278578840485}, 1, 12, 12.000059303551517,
     {-1.5, 0.5, 4.0, 6.25, 10.5, 13.0},
     {-21.607645119756285, -2.681422537943572, 37.53831858045393, 39.46644559682867, 12.395919328599964, -7.66693648739685}},
    {"walk k=2", {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0},
     {-5.9472369784037635, 0.36059789579459656, 10.754139128032172, 21.063356573417657, 39.24181756070709, 35.38992375220471, 40.83169563973151, 37.16947882115914, 22.920993691095788, 15.88240248570707, 17.24402587023969, 8.092278578840485}, 2, 14, 12.000259930496856,
     {-1.5, 0.5, 4.0, 6.25, 10.5, 13.0},
     {-9.163895177703898, -3.1458082757995345, 37.33966684092251, 43.447120580598565, 16.73217400653382, -108.79255490910063}},
    {"line k=3", {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0},
     {0.7483240289179487, 2.9461307104153365, 4.9951499054598925, 7.011330898600331, 8.846986423449462, 10.952224672396607, 12.902148092194336, 14.91911627605744, 17.106089862338607, 18.91924653246681}, 3, 8, 0.05532189050287564,
     {-1.5, 0.5, 4.0, 5.25, 8.5, 11.0},
     {-2.4599575219957184, 1.8528723985109041, 8.96451870475416, 11.445661593127216, 17.972931298373553, 23.25893820336932}},
};

bool close(double a, double b, double rel) { return std::fabs(a - b) <= rel * (1.0 + std::fabs(b)); }

}  // namespace

int main() {
    // "wave": a smoothing result; "walk": a rough series that needs more knots
    // than the first cap allows, so the search carries on; "line": the
    // least-squares polynomial is already within the smoothing factor.
    for (const Case &c : CASES) {
        // The smoothing factor is the point count, e.g. 26 for the wave cases, whose fp comes out
        // just under it.
        SplineFit fit = fit_smoothing_spline(c.x.data(), c.y.data(), c.x.size(), c.k, double(c.x.size()));
        // The line cases end as polynomial: their fp of about 0.055 is already below s = 10.
        CHECK(fit.status == SplineFitStatus::smoothing || fit.status == SplineFitStatus::polynomial);
        CHECK(fit.t.size() == c.knots);
        CHECK(close(fit.fp, c.fp, 1e-10));
        std::vector<double> out(c.u.size());
        evaluate_spline(fit, c.k, c.u.data(), c.u.size(), out.data());
        for (size_t i = 0; i < out.size(); ++i) {
            // The message is printed before the CHECK so the failure names the case and the point.
            if (!close(out[i], c.value[i], 1e-10)) std::fprintf(stderr, "%s at %g\n", c.name, c.u[i]);
            CHECK(close(out[i], c.value[i], 1e-10));
        }
        // Points in descending order find their knot intervals as well.
        std::vector<double> down(c.u.rbegin(), c.u.rend()), back(down.size());
        // The reversed points go through the same fit; bit equality, not a tolerance, shows the
        // order changes no arithmetic.
        evaluate_spline(fit, c.k, down.data(), down.size(), back.data());
        for (size_t i = 0; i < back.size(); ++i) CHECK(back[i] == out[out.size() - 1 - i]);
    }

    // Refused inputs: degree outside 1 .. 5, too few points, x descending, no smoothing.
    std::vector<double> x = {0, 1, 2, 3, 4, 5}, y = {1, 3, 2, 5, 4, 6}, down = {5, 4, 3, 2, 1, 0};
    struct Bad {
        const double *x;
        size_t m;
        int k;
        double s;
    };
    // The five refusals, in order: degree 0, degree 6, three points for degree 3, descending x,
    // and a zero smoothing factor.
    for (Bad b : {Bad{x.data(), 6, 0, 6.0}, Bad{x.data(), 6, 6, 6.0}, Bad{x.data(), 3, 3, 3.0},
                  Bad{down.data(), 6, 3, 6.0}, Bad{x.data(), 6, 3, 0.0}}) {
        SplineFit fit = fit_smoothing_spline(b.x, y.data(), b.m, b.k, b.s);
        CHECK(fit.status == SplineFitStatus::invalid);
        double u = 1.0, out = 0.0;
        // A fit with the invalid status cannot be evaluated; the call must throw
        // std::invalid_argument instead of writing out.
        CHECK_THROWS(std::invalid_argument, evaluate_spline(fit, b.k, &u, 1, &out));
    }
    CHECK_MAIN_END();
}
