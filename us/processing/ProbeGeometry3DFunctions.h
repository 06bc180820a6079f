#pragma once

#include <Eigen/Dense>

#include <vector>

namespace Talvoren::US::ProbeFit {

using Points = std::vector<Eigen::Vector3d>;

// Residuals and Jacobians of the 3D probe geometry fits, one residual (one
// Jacobian row) per point, for the Levenberg-Marquardt optimiser. Each
// throws std::runtime_error "error in <name>: inconsistent dimension" when
// the parameter vector has another length than its own, or the residual
// vector (the Jacobian) another size than the points ask for.
//
// For a point q and a centre c: (dx, dy, dz) = q − c, θ = atan2(dz, dy) + π/2,
// and for an elevational offset d, e = (dx, dy + d·sin θ, dz − d·cos θ): the
// point seen from the centre moved by d within the y-z plane, which is where
// the lateral fan of a convex probe turns.

/// Sphere with an offset centre: parameters (cx, cy, cz, R, d); |e|² − R².
/// A point level with the centre (dz = 0) leaves the fit: residual 0, row 0.
void beamEndEps(const Eigen::VectorXd& parameters, const Points& points, Eigen::VectorXd& residuals);
void beamEndJ(const Eigen::VectorXd& parameters, const Points& points, Eigen::MatrixXd& jacobian);

/// Sphere about a fixed centre and offset: parameter (R); |e|² − R².
void beamStartEps(const Eigen::VectorXd& parameters, const Points& points, Eigen::VectorXd& residuals, const Eigen::Vector3d& centre,
                  double offset);
void beamStartJ(const Eigen::VectorXd& parameters, const Points& points, Eigen::MatrixXd& jacobian, const Eigen::Vector3d& centre,
                double offset);

/// Elevational side plane through the centre: parameter (a); dy + tan(a)·dz.
void angleElevationalEps(const Eigen::VectorXd& parameters, const Points& points, Eigen::VectorXd& residuals, const Eigen::Vector3d& centre);
/// Lateral side plane of a pyramid: parameter (a); dx + tan(a)·dz.
void angleLateralPyramidEps(const Eigen::VectorXd& parameters, const Points& points, Eigen::VectorXd& residuals,
                            const Eigen::Vector3d& centre);
/// Jacobian of both plane residuals: dz / cos²(a).
void angleJ(const Eigen::VectorXd& parameters, const Points& points, Eigen::MatrixXd& jacobian, const Eigen::Vector3d& centre);

/// Lateral side cone of a convex probe: parameter (a); dx − tan(a)·|e_yz|.
void angleLateralEps(const Eigen::VectorXd& parameters, const Points& points, Eigen::VectorXd& residuals, const Eigen::Vector3d& centre,
                     double offset);
void angleLateralJ(const Eigen::VectorXd& parameters, const Points& points, Eigen::MatrixXd& jacobian, const Eigen::Vector3d& centre,
                   double offset);

/// The offset vector e of a point (see above).
Eigen::Vector3d offsetVector(const Eigen::Vector3d& point, const Eigen::Vector3d& centre, double offset);

}    // namespace Talvoren::US::ProbeFit
