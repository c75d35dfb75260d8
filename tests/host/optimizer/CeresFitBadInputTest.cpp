// Bad input to the optimiser: each case changes one part of a good toy problem and expects one
// clear error before anything is fitted.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "ToyFitProblem.h"
#include "host/optimizer/CeresFit.h"

namespace {

using host_test::ToyProblem;
using namespace mirvane_host;

TEST(CeresFitBadInput, InconsistentLayoutsAreRefused) {
  struct Case {
    const char* name;
    // Edits the layout of a fresh toy problem in place.
    std::function<void(FitLayout&)> change;
    // A part of the expected error text, enough to tell which check refused the layout.
    const char* message;
  };
  // The row cases break the tiling of the residual vector: erasing the third block leaves its rows
  // unowned, moving the second up by one makes it share a row with the first, and one extra row in
  // the last block runs past the end.
  const Case cases[] = {
      {"block past the end", [](FitLayout& l) { l.parameters.back().offset = l.numParameters; }, "outside the vector"},
      {"negative offset", [](FitLayout& l) { l.parameters[0].offset = -1; }, "outside the vector"},
      {"overlapping blocks", [](FitLayout& l) { l.parameters[1].offset = 1; }, "overlaps"},
      {"unknown block", [](FitLayout& l) { l.residuals[3].parameterBlocks.push_back(99); }, "unknown parameter block"},
      {"block listed twice", [](FitLayout& l) { l.residuals[0].parameterBlocks.push_back(0); }, "twice"},
      {"gap in the rows", [](FitLayout& l) { l.residuals.erase(l.residuals.begin() + 2); }, "do not cover"},
      {"overlapping rows", [](FitLayout& l) { l.residuals[1].row -= 1; }, "do not cover"},
      {"rows past the end", [](FitLayout& l) { l.residuals.back().size += 1; }, "outside the vector"},
      {"fewer rows than residuals", [](FitLayout& l) { l.numResiduals += 1; }, "do not cover"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one case's damage never reaches the next.
    ToyProblem toy(2, 3, 0.0);
    c.change(toy.layout);
    try {
      // The start vector is sized from the layout itself, so its length fits and the layout is the
      // only thing left to refuse.
      fitWithCeres(toy.layout, toy.function(), Eigen::VectorXd::Zero(toy.layout.numParameters));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(CeresFitBadInput, WrongLengthsAreRefused) {
  const ToyProblem toy(2, 3, 0.0);
  const Eigen::VectorXd shortStart = toy.start().head(toy.layout.numParameters - 1);
  EXPECT_THROW(fitWithCeres(toy.layout, toy.function(), shortStart), std::invalid_argument);
  // The residuals are computed as usual and then lose their last value; conservativeResize keeps
  // the others, so only the length is wrong.
  const ResidualFunction oneShort = [&](const Eigen::VectorXd& x, Eigen::VectorXd& r) {
    toy.function()(x, r);
    r.conservativeResize(r.size() - 1);
  };
  try {
    fitWithCeres(toy.layout, oneShort, toy.start());
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("residual function gave"), std::string::npos) << e.what();
  }
  Eigen::MatrixXd J;
  // The Jacobian function is called directly here, so it has to check the length itself and cannot
  // rely on the fit having done so.
  EXPECT_THROW(finiteDifferenceJacobian(toy.layout, toy.function(), shortStart, 1e-7, J), std::invalid_argument);
}

}  // namespace
