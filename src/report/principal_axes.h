// The plane the scatters show: the first two principal axes of the
// standardised data, and a record's place on them.
#pragma once

#include <Eigen/Core>

#include "report/replay.h"

struct axes {
    Eigen::VectorXd a1, a2;         // the loadings of the columns, unit length
    double share1 = 0, share2 = 0;  // their eigenvalues' shares of the total
};

// Principal axes of the standardised data: the eigenvectors of its
// correlation matrix with the two largest eigenvalues.
axes principal_axes(const report_data& rd);

// Record x (dim values) standardised with rd's means and deviations and
// projected onto the two axes: (p1, p2).
void project(const report_data& rd, const axes& ax, const double* x, double& p1, double& p2);
