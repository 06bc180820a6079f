#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/core/SubProperty.h"
#include "sdk/display/TransferFunction.h"
#include "sdk/lib/DataComponent.h"

#include <Eigen/Core>

namespace Talvoren {

class Data;

/// How 2D views show a data object: window and level in the data's original
/// values, inversion, gamma, opacity, interpolation and an optional colour
/// lookup. Kept in the native data file under the id "DisplayOptions2d".
///
/// Got through `LazyInstantiatedDataComponent<DisplayOptions2d, Data>::get`,
/// which starts the window on the data's range (see the constructor).
class DisplayOptions2d : public DataComponent<DisplayOptions2d>
{
public:
	enum Interpolation : int
	{
		Nearest = 0,
		Linear = 1,
	};

	/// Window 1, level 0.5: the range of normalised values.
	DisplayOptions2d();
	/// For an image set: the window spans its focus image's values, from the
	/// smallest to the largest (channel 0, or the colour channels), and for
	/// unsigned 8-bit data the whole range 0…255, so that such pictures keep
	/// their values; label maps (of any pixel type) from class 0 to their
	/// largest class, at least 1. Other data start as the default constructor does.
	explicit DisplayOptions2d(const Data& data);
	DisplayOptions2d(const DisplayOptions2d& other);
	DisplayOptions2d& operator=(const DisplayOptions2d& other);

	std::string id() const override { return "DisplayOptions2d"; }

	double window() const { return m_window; }
	double level() const { return m_level; }
	/// A window of 0 or below is refused (it keeps the old one).
	void setWindow(double window);
	void setLevel(double level) { m_level = level; }
	void setWindowLevel(double window, double level);
	bool invert() const { return m_invert; }
	void setInvert(bool on) { m_invert = on; }
	double gamma() const { return m_gamma; }
	void setGamma(double gamma) { m_gamma = gamma; }
	double alpha() const { return m_alpha; }
	void setAlpha(double alpha) { m_alpha = alpha; }
	int interpolation() const { return m_interpolation; }
	void setInterpolation(int mode) { m_interpolation = mode == Nearest ? Nearest : Linear; }

	/// "" (no lookup: grey), a preset of TransferFunction, or "custom" for
	/// the points of transferFunction().
	const std::string& lookup() const { return m_lookup; }
	/// A preset name also sets the transfer function's points. False (and
	/// nothing changed) for a name that is none of those above.
	bool setLookup(const std::string& lookup);
	static bool isLookup(const std::string& lookup);
	bool usesLookup() const { return !m_lookup.value().empty(); }

	const TransferFunction& transferFunction() const { return m_transferFunction.value(); }
	TransferFunction& transferFunction() { return m_transferFunction.value(); }

	void configure(const Properties* properties) override;

	bool operator==(const DisplayOptions2d& other) const;

private:
	Parameter<double> m_window{"window", 1.0, this};
	Parameter<double> m_level{"level", 0.5, this};
	Parameter<bool> m_invert{"invert", false, this};
	Parameter<double> m_gamma{"gamma", 1.0, this};
	Parameter<double> m_alpha{"alpha", 1.0, this};
	Parameter<int> m_interpolation{"interpolation", Linear, this};
	Parameter<std::string> m_lookup{"lookup", "", this};
	SubProperty<TransferFunction> m_transferFunction{"transferFunction", this};
};

/// The window and level a data object opens with (see
/// DisplayOptions2d(const Data&)): (window, level); the window stored with
/// the data (its property "window") where it has one, a window on the
/// tissue from the histogram for a CT volume, else the whole range; (1,
/// 0.5) for data without pixels.
Eigen::Vector2d initialWindowLevel(const Data& data);

}    // namespace Talvoren
