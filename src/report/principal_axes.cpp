/*
 * Takes the last two eigenvectors of the correlation matrix as the plot plane and projects
 * standardised records onto them.
 */
#include "report/principal_axes.h"

#include <Eigen/Eigenvalues>

axes principal_axes(const report_data& rd)
{
    const int dim = rd.dim;
    Eigen::MatrixXd c(dim, dim);
    for (int a = 0; a < dim; ++a)
        for (int b = 0; b < dim; ++b)
            c(a, b) = rd.corr[static_cast<std::size_t>(a * dim + b)];
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(c);
    const Eigen::VectorXd& ev = es.eigenvalues();  // ascending
    axes ax;
    // A spectrum without positive sum would divide by zero; dividing by 1 keeps the shares finite.
    const double total = ev.sum() > 0 ? ev.sum() : 1.0;
    // A fixed sign: the largest loading of each axis is positive.
    auto fixed = [](Eigen::VectorXd v) {
        // An eigenvector is determined only up to sign, so without this a plot could come out
        // mirrored.
        Eigen::Index k;
        v.cwiseAbs().maxCoeff(&k);
        return v(k) < 0 ? Eigen::VectorXd(-v) : v;
    };
    ax.a1 = fixed(es.eigenvectors().col(dim - 1));
    ax.share1 = ev(dim - 1) / total;
    if (dim > 1) {
        ax.a2 = fixed(es.eigenvectors().col(dim - 2));
        ax.share2 = ev(dim - 2) / total;
    } else {
        // With one column the second axis is zero, so project puts p2 at 0.
        ax.a2 = Eigen::VectorXd::Zero(dim);
    }
    return ax;
}

void project(const report_data& rd, const axes& ax, const double* x, double& p1, double& p2)
{
    p1 = p2 = 0.0;
    for (int d = 0; d < rd.dim; ++d) {
        const double z = (x[d] - rd.mean[static_cast<std::size_t>(d)]) / rd.sd[static_cast<std::size_t>(d)];
        p1 += z * ax.a1(d);
        p2 += z * ax.a2(d);
    }
}
