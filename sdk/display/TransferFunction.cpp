/*
 * Maps a value from 0 to 1 to a colour with opacity by linear interpolation between control
 * points. The points are stored as one flat list of numbers, which presets, code and configuration
 * all fill and which points() turns back into structures. The lookup relies on them being sorted
 * by position, which setPoints ensures. The texture is a 256-step table of the same mapping,
 * refreshed on request when the stored numbers have changed.
 */
#include "sdk/display/TransferFunction.h"

#include "sdk/gl/GlImage.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <stdexcept>

namespace Talvoren {

namespace {

using Points = std::vector<TransferFunction::Point>;

const std::map<std::string, Points>& presetTable()
{
	static const std::map<std::string, Points> table = {
	    {"grey", {{0.0, {0, 0, 0, 0}}, {1.0, {1, 1, 1, 1}}}},
	    // Black through red and yellow to white.
	    {"hot", {{0.0, {0, 0, 0, 0}}, {1.0 / 3.0, {1, 0, 0, 1.0 / 3.0}}, {2.0 / 3.0, {1, 1, 0, 2.0 / 3.0}}, {1.0, {1, 1, 1, 1}}}},
	    // Grey with a blue tint in the darks and a cyan one in the lights. In
	    // 3D only the brightest values show: soft tissue stays transparent
	    // up to 0.6, where the colour is that of the line from 0.375 to 0.75.
	    {"bone",
	     {{0.0, {0, 0, 0, 0}},
	      {0.375, {0.328125, 0.328125, 0.453125, 0}},
	      {0.6, {0.528125, 0.6, 0.65, 0}},
	      {0.75, {0.661458, 0.781250, 0.781250, 0.375}},
	      {1.0, {1, 1, 1, 1}}}},
	};
	return table;
}

// Five numbers a point, in the order position, red, green, blue, alpha; points() reads the same
// layout.
std::vector<double> flatten(const Points& points)
{
	std::vector<double> values;
	values.reserve(points.size() * 5);
	for (const auto& p : points)
		values.insert(values.end(), {p.position, p.rgba[0], p.rgba[1], p.rgba[2], p.rgba[3]});
	return values;
}

// NaN and both infinities become 0, so positive infinity does not end up as 1. NaN must not reach
// the sort in setPoints, whose comparison needs ordered values.
double unit(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

}    // namespace

TransferFunction::TransferFunction() { setPreset("grey"); }

TransferFunction::TransferFunction(const std::string& preset)
{
	if (!setPreset(preset))
		throw std::invalid_argument("There is no transfer function preset \"" + preset + "\"; the presets are grey, hot and bone.");
}

// The texture is not copied; the new function makes its own when first asked.
TransferFunction::TransferFunction(const TransferFunction& other)
    : Configurable(other)
    , m_points(other.m_points)
{
}

TransferFunction& TransferFunction::operator=(const TransferFunction& other)
{
	// A texture already made stays, and standardTexture refills it once it finds that the points
	// differ.
	Configurable::operator=(other);
	m_points = other.m_points.value();
	return *this;
}

TransferFunction::~TransferFunction() = default;

const std::vector<std::string>& TransferFunction::presets()
{
	// A new preset must be added here, in the table and in the constructor's message.
	static const std::vector<std::string> names = {"grey", "hot", "bone"};
	return names;
}

bool TransferFunction::isPreset(const std::string& name) { return presetTable().count(name) > 0; }

bool TransferFunction::setPreset(const std::string& name)
{
	auto it = presetTable().find(name);
	if (it == presetTable().end())
		return false;
	m_points = flatten(it->second);
	return true;
}

std::vector<TransferFunction::Point> TransferFunction::points() const
{
	const auto& values = m_points.value();
	Points points;
	// An incomplete last group is ignored: 12 numbers give two points.
	for (size_t i = 0; i + 4 < values.size(); i += 5)
		points.push_back({values[i], {values[i + 1], values[i + 2], values[i + 3], values[i + 4]}});
	return points;
}

void TransferFunction::setPoints(Points points)
{
	// Configuration that yields no complete point also ends here, so it falls back to grey.
	if (points.empty())
	{
		setPreset("grey");
		return;
	}
	for (auto& p : points)
	{
		p.position = unit(p.position);
		for (int c = 0; c < 4; ++c)
			p.rgba[c] = unit(p.rgba[c]);
	}
	// Points at equal positions keep their given order, which allows a hard step: with two at 0.5,
	// map gives the first one's colour at 0.5 and starts from the second just above it.
	std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.position < b.position; });
	m_points = flatten(points);
}

void TransferFunction::configure(const Properties* properties)
{
	Configurable::configure(properties);
	// Points from a file pass the same checks as those set in code.
	setPoints(points());
}

Eigen::Vector4d TransferFunction::map(double x) const
{
	const Points p = points();
	if (p.empty())
		return Eigen::Vector4d::Constant(unit(x));
	x = unit(x);
	if (x <= p.front().position)
		return p.front().rgba;
	// Finds the first point at or beyond x and blends from the one before. For "hot" at 0.5,
	// halfway between 1/3 and 2/3, t is 0.5 and the result is (1, 0.5, 0, 0.5).
	for (size_t i = 1; i < p.size(); ++i)
		if (x <= p[i].position)
		{
			const double span = p[i].position - p[i - 1].position;
			const double t = span > 0.0 ? (x - p[i - 1].position) / span : 1.0;
			return p[i - 1].rgba + t * (p[i].rgba - p[i - 1].rgba);
		}
	return p.back().rgba;
}

const GlImage* TransferFunction::standardTexture() const
{
	// Compares the numbers themselves, so no setter has to mark the texture as outdated.
	if (m_texture && m_texturePoints == m_points.value())
		return m_texture.get();
	std::array<std::uint8_t, 256 * 4> texels{};
	for (int i = 0; i < 256; ++i)
	{
		// Dividing by 255 puts both ends on texels: 0 maps to 0.0 and 255 to 1.0. With "grey",
		// texel 128 holds 128 in all four channels.
		const Eigen::Vector4d c = map(i / 255.0);
		for (int k = 0; k < 4; ++k)
			texels[static_cast<size_t>(i * 4 + k)] = static_cast<std::uint8_t>(std::lround(c[k] * 255.0));
	}
	// Refilled in place, so pointers returned earlier stay valid and show the new colours.
	if (m_texture)
		m_texture->upload(texels.data());
	else
	{
		m_texture = std::make_unique<GlImage>(Eigen::Vector3i(256, 1, 1), 4, GL_UNSIGNED_BYTE, texels.data(), GlImage::Kind::Texture2D);
		m_texture->setFilter(GL_LINEAR, GL_LINEAR);
	}
	m_texturePoints = m_points.value();
	return m_texture.get();
}

}    // namespace Talvoren
