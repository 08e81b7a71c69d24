// Fixtures the unit tests share: the check program's two target tables, as
// the tests build their targeted streams from them.

#ifndef QUANTILE_UNITTESTS_FIXTURES_H_
#define QUANTILE_UNITTESTS_FIXTURES_H_

#include <map>

namespace quantile::fixtures {

// The targets of the check program's targeted streams, and the same with
// every error divided by ten.
inline const std::map<double, double> kTargets{
    {0.01, 0.001}, {0.1, 0.01}, {0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
inline const std::map<double, double> kTargetsSmallEpsilon{
    {0.01, 0.0001}, {0.1, 0.001}, {0.5, 0.005}, {0.9, 0.001}, {0.99, 0.0001}};

}  // namespace quantile::fixtures

#endif  // QUANTILE_UNITTESTS_FIXTURES_H_
