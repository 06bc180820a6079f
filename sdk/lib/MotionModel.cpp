/*
 * Turns a few control points into one pose per frame with a natural cubic spline, and fits those
 * points to given matrices. Everything rests on splineWeights, which makes the frames' six values
 * a product of weights and m_values: matrices and matrix evaluate that product, while solve
 * inverts it by least squares. fit calls solve once for fixed positions, or repeatedly through
 * PositionCost and an optimizer that moves the inner points. m_values must keep one row per entry
 * of m_positions, so both are replaced together whenever the number of points changes.
 */
#include "sdk/lib/MotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/CostFunction.h"
#include "sdk/lib/OptimizerNL.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace Talvoren {

namespace {

/// Where frame f of `frames` lies along [0, 1].
double framePosition(int f, int frames)
{
	return frames > 1 ? static_cast<double>(f) / (frames - 1) : 0.0;
}

/// Row f: frame f's interpolated values as a combination of the points'
/// values, for a natural cubic spline through points at `x`.
Eigen::MatrixXd splineWeights(const std::vector<double>& x, int frames)
{
	const int n = static_cast<int>(x.size());
	Eigen::MatrixXd w = Eigen::MatrixXd::Zero(std::max(frames, 0), n);
	if (n == 0 || frames <= 0)
		return w;
	// A single point has no interval to interpolate over, and the clamp to n - 2 further down
	// would get an upper limit of -1.
	if (n == 1)
	{
		w.setOnes();
		return w;
	}
	// Second derivatives at the points, M = K · y, with M = 0 at both ends;
	// the inner ones solve the spline's tridiagonal system (Thomas algorithm,
	// one right-hand side per point's unit value).
	Eigen::MatrixXd k = Eigen::MatrixXd::Zero(n, n);
	// With two points K stays zero, so only the linear part remains and the curve is a straight
	// line.
	if (n > 2)
	{
		const int m = n - 2;
		std::vector<double> h(static_cast<size_t>(n - 1));
		for (int i = 0; i + 1 < n; ++i)
			h[static_cast<size_t>(i)] = x[static_cast<size_t>(i + 1)] - x[static_cast<size_t>(i)];
		std::vector<double> diag(static_cast<size_t>(m)), lower(static_cast<size_t>(m)), upper(static_cast<size_t>(m));
		for (int r = 0; r < m; ++r)
		{
			const double h0 = h[static_cast<size_t>(r)], h1 = h[static_cast<size_t>(r + 1)];
			diag[static_cast<size_t>(r)] = 2.0 * (h0 + h1);
			lower[static_cast<size_t>(r)] = h0;
			upper[static_cast<size_t>(r)] = h1;
		}
		// Forward elimination once; the right-hand sides follow.
		std::vector<double> c(static_cast<size_t>(m)), d(static_cast<size_t>(m));
		c[0] = upper[0] / diag[0];
		d[0] = diag[0];
		for (int r = 1; r < m; ++r)
		{
			d[static_cast<size_t>(r)] = diag[static_cast<size_t>(r)] - lower[static_cast<size_t>(r)] * c[static_cast<size_t>(r - 1)];
			c[static_cast<size_t>(r)] = upper[static_cast<size_t>(r)] / d[static_cast<size_t>(r)];
		}
		Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(m, n);
		// Row r is the equation of inner point r + 1: six times the slope after it minus the slope
		// before it. Points at 0, 0.5 and 1 give 12, -24, 12, which the single pivot 2 turns into
		// 6, -12, 6.
		for (int r = 0; r < m; ++r)
		{
			const double h0 = h[static_cast<size_t>(r)], h1 = h[static_cast<size_t>(r + 1)];
			rhs(r, r) += 6.0 / h0;
			rhs(r, r + 1) += -6.0 / h0 - 6.0 / h1;
			rhs(r, r + 2) += 6.0 / h1;
		}
		rhs.row(0) /= d[0];
		for (int r = 1; r < m; ++r)
			rhs.row(r) = (rhs.row(r) - lower[static_cast<size_t>(r)] * rhs.row(r - 1)) / d[static_cast<size_t>(r)];
		for (int r = m - 2; r >= 0; --r)
			rhs.row(r) -= c[static_cast<size_t>(r)] * rhs.row(r + 1);
		k.middleRows(1, m) = rhs;
	}
	for (int f = 0; f < frames; ++f)
	{
		const double s = std::clamp(framePosition(f, frames), x.front(), x.back());
		// One step back from the first position beyond s is the start of its interval. At the last
		// point that would be n - 1, so the clamp picks the last interval, where a is 0 and b is
		// 1.
		int i = static_cast<int>(std::upper_bound(x.begin(), x.end(), s) - x.begin()) - 1;
		i = std::clamp(i, 0, n - 2);
		const double h = x[static_cast<size_t>(i + 1)] - x[static_cast<size_t>(i)];
		const double a = (x[static_cast<size_t>(i + 1)] - s) / h, b = 1.0 - a;
		w(f, i) += a;
		w(f, i + 1) += b;
		// The cubic part vanishes where a is 0 or 1, so the curve meets the points exactly. For
		// values 0, 1, 0 at 0, 0.5 and 1, s = 0.25 gets 0.5 from the linear part and 0.1875 from
		// this one, 0.6875 in all.
		w.row(f) += ((a * a * a - a) * k.row(i) + (b * b * b - b) * k.row(i + 1)) * (h * h / 6.0);
	}
	return w;
}

bool validPositions(const std::vector<double>& x)
{
	for (size_t i = 0; i < x.size(); ++i)
	{
		// The negated comparisons also refuse NaN. The strict increase keeps every interval above
		// zero, which splineWeights divides by; an empty list passes.
		if (!(x[i] >= 0.0 && x[i] <= 1.0))
			return false;
		if (i > 0 && !(x[i] > x[i - 1]))
			return false;
	}
	return true;
}

/// The residual of a fit as a function of the inner positions. The positions
/// are parametrised so that any point of the search box keeps them in order:
/// each inner point takes a fraction u of what is left between its left
/// neighbour and the last point.
class PositionCost : public CostFunction
{
public:
	PositionCost(double first, double last, std::function<double(const std::vector<double>&)> residual)
		: m_first(first), m_last(last), m_residual(std::move(residual))
	{
	}

	// From 0 to 1, fractions 0.5 and 0.5 give 0, 0.5, 0.75, 1: the second point takes half of the
	// remaining 0.5.
	std::vector<double> positions(int n, const double* u) const
	{
		std::vector<double> p{m_first};
		for (int i = 0; i < n; ++i)
			p.push_back(p.back() + u[i] * (m_last - p.back()));
		p.push_back(m_last);
		return p;
	}

	// The inverse of positions; each point before the last must lie below m_last, or the division
	// fails.
	std::vector<double> fractions(const std::vector<double>& p) const
	{
		std::vector<double> u;
		for (size_t i = 1; i + 1 < p.size(); ++i)
			u.push_back((p[i] - p[i - 1]) / (m_last - p[i - 1]));
		return u;
	}

	// The gradient argument is left unfilled, so this cost needs a derivative-free method such as
	// the BOBYQA that fit chooses.
	double evaluate(int n, const double* u, double*) override { return m_residual(positions(n, u)); }

private:
	double m_first, m_last;
	std::function<double(const std::vector<double>&)> m_residual;
};

}    // namespace

MotionModel::MotionModel(int frames)
	: m_frames(std::max(frames, 0))
	, m_values(0, 6)
{
	setNumberOfControlPoints(2);
}

// Three points land at 0, 0.5 and 1, a single one at 0.5. The border flags survive, so the two
// points of a new model are both pinned and leave nothing to fit.
void MotionModel::setNumberOfControlPoints(int n)
{
	n = std::max(n, 0);
	m_positions.clear();
	for (int i = 0; i < n; ++i)
		m_positions.push_back(n > 1 ? static_cast<double>(i) / (n - 1) : 0.5);
	m_values = Eigen::MatrixXd::Zero(n, 6);
	m_residual = 0.0;
}

bool MotionModel::setControlPoints(const std::vector<double>& positions)
{
	if (!validPositions(positions))
	{
		Log::log(Log::Warning, "MotionModel", "Control point positions must lie in [0, 1] and increase; keeping the previous ones.");
		return false;
	}
	m_positions = positions;
	m_values = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(positions.size()), 6);
	m_residual = 0.0;
	return true;
}

void MotionModel::setUseBorderPoints(bool first, bool last)
{
	m_useFirst = first;
	m_useLast = last;
	// A point that becomes pinned holds the identity from now on.
	const auto free = freePoints();
	for (size_t c = 0; c < free.size(); ++c)
		if (!free[c])
			m_values.row(static_cast<Eigen::Index>(c)).setZero();
}

// With a single point, front and back are the same element, so it is free only when both flags are
// true.
std::vector<bool> MotionModel::freePoints() const
{
	std::vector<bool> free(m_positions.size(), true);
	if (!free.empty())
	{
		if (!m_useFirst)
			free.front() = false;
		if (!m_useLast)
			free.back() = false;
	}
	return free;
}

int MotionModel::numberOfFreeParameters() const
{
	const auto free = freePoints();
	return 6 * static_cast<int>(std::count(free.begin(), free.end(), true));
}

void MotionModel::applyParameters(int count, const double* first)
{
	if (!first)
		count = 0;
	const auto free = freePoints();
	int next = 0;
	for (size_t c = 0; c < free.size(); ++c)
	{
		if (!free[c])
			continue;
		// next runs on past count, so a short list zeroes the rest: with only the middle of three
		// points free, four values fill its first four entries and clear the last two. A null list
		// clears every free point.
		for (int k = 0; k < 6; ++k, ++next)
			m_values(static_cast<Eigen::Index>(c), k) = next < count ? first[next] : 0.0;
	}
}

std::vector<double> MotionModel::parameters() const
{
	std::vector<double> p;
	p.reserve(m_positions.size() * 6);
	for (Eigen::Index c = 0; c < m_values.rows(); ++c)
		for (int k = 0; k < 6; ++k)
			p.push_back(m_values(c, k));
	return p;
}

double MotionModel::solve(const std::vector<double>& positions, const Eigen::MatrixXd& targets, Eigen::MatrixXd* values) const
{
	// Weights are computed for all m_frames and then cut, so frame f keeps its place in the full
	// sequence when fewer matrices are given. targets must not have more rows than m_frames.
	const Eigen::MatrixXd w = splineWeights(positions, m_frames).topRows(targets.rows());
	const auto free = freePoints();
	std::vector<Eigen::Index> columns;
	for (size_t c = 0; c < free.size(); ++c)
		if (free[c])
			columns.push_back(static_cast<Eigen::Index>(c));
	// Pinned points can be dropped without correcting the targets, because their values are zero
	// and add nothing to a frame.
	Eigen::MatrixXd a(w.rows(), static_cast<Eigen::Index>(columns.size()));
	for (size_t j = 0; j < columns.size(); ++j)
		a.col(static_cast<Eigen::Index>(j)) = w.col(columns[j]);
	// The minimum-norm solution also serves fewer frames than points.
	const Eigen::MatrixXd x = a.completeOrthogonalDecomposition().solve(targets);
	if (values)
	{
		*values = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(positions.size()), 6);
		for (size_t j = 0; j < columns.size(); ++j)
			values->row(columns[j]) = x.row(static_cast<Eigen::Index>(j));
	}
	// The sum runs over all six values but is divided by the frames alone: an error of 1 in each
	// value of each frame gives the square root of 6, about 2.45.
	return std::sqrt((a * x - targets).squaredNorm() / static_cast<double>(std::max<Eigen::Index>(targets.rows(), 1)));
}

bool MotionModel::fit(const std::vector<Eigen::Matrix4d>& matrices, bool optimize)
{
	const int rows = std::min(m_frames, static_cast<int>(matrices.size()));
	if (rows == 0 || numberOfFreeParameters() == 0)
	{
		Log::log(Log::Diagnostic, "MotionModel", "Nothing to fit: no frames, no matrices or no free control points.");
		return false;
	}
	Eigen::MatrixXd targets(rows, 6);
	for (int f = 0; f < rows; ++f)
	{
		const std::vector<double> six = Pose::matToEuler(matrices[static_cast<size_t>(f)]);
		for (int k = 0; k < 6; ++k)
			targets(f, k) = six[static_cast<size_t>(k)];
	}

	const int inner = numberOfControlPoints() - 2;
	if (optimize && inner > 0 && rows > 2)
	{
		auto residual = [&](const std::vector<double>& p) { return solve(p, targets, nullptr); };
		PositionCost cost(m_positions.front(), m_positions.back(), residual);
		std::vector<double> u = cost.fractions(m_positions);
		OptimizerNL optimizer(inner, OptimizerNL::Bobyqa, &cost);
		// Fractions of exactly 0 or 1 would make neighbouring points coincide, so the search stays
		// this far from both.
		const double margin = 1e-3;
		optimizer.setBounds(std::vector<double>(u.size(), margin), std::vector<double>(u.size(), 1.0 - margin));
		optimizer.setSteps(std::vector<double>(u.size(), 0.05));
		optimizer.setMaxEvaluations(100 + 50 * inner);
		optimizer.setRelativeTolerance(1e-4);
		// The present positions may lie outside the margins, and the start has to respect the
		// bounds.
		for (double& v : u)
			v = std::clamp(v, margin, 1.0 - margin);
		optimizer.execute(u.data());
		const std::vector<double> moved = cost.positions(inner, u.data());
		// The outcome of execute is not consulted; the moved positions count only if they are
		// valid and strictly lower the residual of the old ones, which the clamping above may have
		// shifted.
		if (validPositions(moved) && solve(moved, targets, nullptr) < solve(m_positions, targets, nullptr))
			m_positions = moved;
	}
	// Only this call stores values, so they belong to whichever positions were kept.
	m_residual = solve(m_positions, targets, &m_values);
	return true;
}

std::vector<Eigen::Matrix4d> MotionModel::matrices() const
{
	std::vector<Eigen::Matrix4d> result(static_cast<size_t>(m_frames), Eigen::Matrix4d::Identity());
	if (m_positions.empty())
		return result;
	const Eigen::MatrixXd v = splineWeights(m_positions, m_frames) * m_values;
	for (int f = 0; f < m_frames; ++f)
		result[static_cast<size_t>(f)] = Pose::eulerToMat(Eigen::Matrix<double, 6, 1>(v.row(f).transpose()));
	return result;
}

Eigen::Matrix4d MotionModel::matrix(int frame) const
{
	if (frame < 0 || frame >= m_frames || m_positions.empty())
		return Eigen::Matrix4d::Identity();
	// Weights for every frame are built to read one row, so matrices is the cheaper way to get
	// many frames.
	const Eigen::MatrixXd w = splineWeights(m_positions, m_frames);
	return Pose::eulerToMat(Eigen::Matrix<double, 6, 1>((w.row(frame) * m_values).transpose()));
}

}    // namespace Talvoren
