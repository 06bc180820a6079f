#pragma once

#include "sdk/core/Signal.h"
#include "sdk/display/GlObject.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

namespace GL {
class VertexBuffer;
}

/// A marking drawn over the data: points joined by lines, in the object's
/// own coordinates (placed in the world by `matrix()`), in one colour with
/// an opacity and a line width in pixels (times GL::dpiScale()). Points,
/// lines and polylines are its kinds.
class GlAnnotation : public GlObject
{
public:
	GlAnnotation();
	~GlAnnotation() override;

	const std::string& name() const { return m_name; }
	void setName(const std::string& name) { m_name = name; }
	/// Text shown beside the annotation by views that write labels.
	const std::string& label() const { return m_label; }
	void setLabel(const std::string& label) { m_label = label; }
	/// RGB, each 0…1.
	const Eigen::Vector3d& color() const { return m_color; }
	void setColor(const Eigen::Vector3d& rgb) { m_color = rgb.cwiseMax(0.0).cwiseMin(1.0); }
	double alpha() const { return m_alpha; }
	void setAlpha(double alpha);
	/// Pixels; values below 1 are taken as 1.
	double lineWidth() const { return m_lineWidth; }
	void setLineWidth(double width);
	/// Length in pixels of the dashes and of the gaps between them; 0 draws solid lines.
	double dashLength() const { return m_dashLength; }
	void setDashLength(double pixels) { m_dashLength = pixels > 0.0 ? pixels : 0.0; }
	bool editable() const { return m_editable; }
	void setEditable(bool editable) { m_editable = editable; }
	bool selected() const { return m_selected; }
	void setSelected(bool selected) { m_selected = selected; }

	const std::vector<Eigen::Vector3d>& points() const { return m_points; }
	/// Emits pointsChanged.
	virtual void setPoints(const std::vector<Eigen::Vector3d>& points);
	SignalImpl<> pointsChanged;

	Geometry::AlignedBox bounds() const override;
	void draw(const GlView& view) override;

protected:
	/// How the points are joined: GL_POINTS, GL_LINES, GL_LINE_STRIP or GL_LINE_LOOP.
	virtual unsigned primitive() const = 0;
	/// Size in pixels of drawn points: the line width, at least 5.
	virtual double pointSize() const;
	/// Whether points are round dots rather than squares.
	virtual bool roundPoints() const { return true; }

private:
	std::string m_name;
	std::string m_label;
	Eigen::Vector3d m_color{1.0, 1.0, 0.0};
	double m_alpha = 1.0;
	double m_lineWidth = 1.0;
	double m_dashLength = 0.0;
	bool m_editable = false;
	bool m_selected = false;
	std::vector<Eigen::Vector3d> m_points;
	std::unique_ptr<GL::VertexBuffer> m_buffer;
	void* m_bufferContext = nullptr;
	bool m_bufferStale = true;
};

/// One point, drawn as a round dot of the line width (at least 5 pixels).
class GlPoint : public GlAnnotation
{
public:
	explicit GlPoint(const Eigen::Vector3d& point = Eigen::Vector3d::Zero());
	std::string typeName() const override { return "GlPoint"; }

protected:
	unsigned primitive() const override;
};

/// A line between two points.
class GlLine : public GlAnnotation
{
public:
	GlLine(const Eigen::Vector3d& a = Eigen::Vector3d::Zero(), const Eigen::Vector3d& b = Eigen::Vector3d::Zero());
	std::string typeName() const override { return "GlLine"; }

protected:
	unsigned primitive() const override;
};

/// Points joined in order, and the last to the first when closed.
class GlPolyLine : public GlAnnotation
{
public:
	explicit GlPolyLine(const std::vector<Eigen::Vector3d>& points = {}, bool closed = false);
	bool closed() const { return m_closed; }
	void setClosed(bool closed) { m_closed = closed; }
	std::string typeName() const override { return "GlPolyLine"; }

protected:
	unsigned primitive() const override;

private:
	bool m_closed;
};

}    // namespace Talvoren
