#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/core/SubProperty.h"
#include "sdk/display/TransferFunction.h"
#include "sdk/lib/DataComponent.h"

namespace Talvoren {

class Data;

/// How 3D views show a data object: window and level in the data's original
/// values, inversion, overall opacity and the transfer function that colours
/// the windowed values. Kept in the native data file under the id
/// "DisplayOptions3d"; got through
/// `LazyInstantiatedDataComponent<DisplayOptions3d, Data>::get`.
class DisplayOptions3d : public DataComponent<DisplayOptions3d>
{
public:
	DisplayOptions3d();
	/// The window starts on the data's range, as for DisplayOptions2d.
	explicit DisplayOptions3d(const Data& data);
	DisplayOptions3d(const DisplayOptions3d& other);
	DisplayOptions3d& operator=(const DisplayOptions3d& other);

	std::string id() const override { return "DisplayOptions3d"; }

	double window() const { return m_window; }
	double level() const { return m_level; }
	void setWindow(double window);
	void setLevel(double level) { m_level = level; }
	bool invert() const { return m_invert; }
	void setInvert(bool on) { m_invert = on; }
	double alpha() const { return m_alpha; }
	void setAlpha(double alpha) { m_alpha = alpha; }
	const TransferFunction& transferFunction() const { return m_transferFunction.value(); }
	TransferFunction& transferFunction() { return m_transferFunction.value(); }

	/// Also takes a preset's name as the text value "transferFunction"
	/// (unknown names are refused with a level-3 message).
	void configure(const Properties* properties) override;

	bool operator==(const DisplayOptions3d& other) const;

private:
	Parameter<double> m_window{"window", 1.0, this};
	Parameter<double> m_level{"level", 0.5, this};
	Parameter<bool> m_invert{"invert", false, this};
	Parameter<double> m_alpha{"alpha", 1.0, this};
	SubProperty<TransferFunction> m_transferFunction{"transferFunction", this};
};

}    // namespace Talvoren
