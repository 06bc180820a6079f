#pragma once

#include "sdk/display/InteractiveObject.h"

#include <Eigen/Core>

#include <QVariant>

#include <map>
#include <memory>
#include <string>

namespace Talvoren {

namespace GL {
class TextRenderer;
}

/// A line of text fixed to a corner or edge of a view, not to the world:
/// view titles, hints. It wraps no object and takes no input.
///
/// The anchor point says where in the viewport the text sits, as bits:
/// AnchorLeft 1, AnchorRight 2, AnchorTop 4, AnchorBottom 8; a direction
/// without a bit is centred, so 0 is the centre, 4 the top centre and 5 the
/// top left corner. Margins (pixels) keep the text off the edges it is
/// anchored to. Hosts may tag an overlay with named properties
/// ("View name" marks the title of a view).
class InteractiveOverlay : public InteractiveObject
{
public:
	explicit InteractiveOverlay(const std::string& text = {}, double fontSize = 13.0);
	~InteractiveOverlay() override;

	const std::string& text() const { return m_text; }
	void setText(const std::string& text) { m_text = text; }
	double fontSize() const { return m_fontSize; }
	/// Sizes below 1 pixel are taken as 1.
	void setFontSize(double pixels);
	/// RGBA, each 0…1.
	const Eigen::Vector4d& color() const { return m_color; }
	void setColor(const Eigen::Vector4d& rgba) { m_color = rgba; }

	enum Anchor : int
	{
		AnchorCenter = 0,
		AnchorLeft = 1,
		AnchorRight = 2,
		AnchorTop = 4,
		AnchorBottom = 8,
	};
	int anchorPoint() const { return m_anchor; }
	/// Bits other than the four anchors are dropped; left and right together
	/// (or top and bottom) mean neither.
	void setAnchorPoint(int anchor);
	const Eigen::Vector2d& margins() const { return m_margins; }
	void setMargins(const Eigen::Vector2d& margins) { m_margins = margins; }

	/// A host's tag; an invalid QVariant for a name never set.
	QVariant property(const std::string& name) const;
	void setProperty(const std::string& name, const QVariant& value) { m_properties[name] = value; }

	/// Where the text's aligned point lies in a viewport of that size (pixels,
	/// top left origin), and the alignment that goes with it (TextRenderer codes).
	Eigen::Vector2d anchorPixel(const Eigen::Vector2d& viewportSize) const;
	int alignment() const;

	void draw(const GlView& view) override;
	bool alwaysVisible() const override { return true; }
	bool handleInputEvent(QEvent*, const GlView&) override { return false; }
	std::string typeName() const override { return "InteractiveOverlay"; }

private:
	std::string m_text;
	double m_fontSize;
	Eigen::Vector4d m_color{1.0, 1.0, 1.0, 0.9};
	int m_anchor = 0;
	Eigen::Vector2d m_margins = Eigen::Vector2d::Zero();
	std::map<std::string, QVariant> m_properties;
	std::unique_ptr<GL::TextRenderer> m_renderer;
	bool m_rendererFailed = false;
};

}    // namespace Talvoren
