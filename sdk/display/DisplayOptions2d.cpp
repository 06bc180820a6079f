#include "sdk/display/DisplayOptions2d.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Talvoren {

Eigen::Vector2d initialWindowLevel(const Data& data)
{
	const auto* set = dynamic_cast<const SharedImageSet*>(&data);
	if (!set || set->empty())
		return {1.0, 0.5};
	const MemImage* image = set->mem(-1);
	if (!image)
		return {1.0, 0.5};
	const ImageDescriptor& d = image->descriptor();
	double low = std::numeric_limits<double>::infinity();
	double high = -low;
	if (d.pixelType() == UByte && set->modality() != Data::Label)
	{
		low = 0.0;
		high = 255.0;
	}
	else
	{
		const int channels = image->channels() >= 3 ? 3 : 1;
		for (int z = 0; z < image->slices(); ++z)
			for (int y = 0; y < image->height(); ++y)
				for (int x = 0; x < image->width(); ++x)
					for (int c = 0; c < channels; ++c)
					{
						const double v = image->valueAsDouble(x, y, z, c);
						if (std::isfinite(v))
						{
							low = std::min(low, v);
							high = std::max(high, v);
						}
					}
		if (!(low <= high))
			return {1.0, 0.5};
	}
	// Classes count from 0 (the background): a map holding classes 0 to 2
	// shows them black, grey and white, and one of class 0 only stays black.
	if (set->modality() == Data::Label)
	{
		low = d.originalToStorage(0.0);
		high = std::max(high, d.originalToStorage(1.0));
	}
	low = d.storageToOriginal(low);
	high = d.storageToOriginal(high);
	if (low > high)
		std::swap(low, high);
	// A constant image still needs a window; its value then shows mid-grey.
	const double window = high > low ? high - low : 1.0;
	return {window, 0.5 * (low + high)};
}

DisplayOptions2d::DisplayOptions2d() = default;

DisplayOptions2d::DisplayOptions2d(const Data& data)
{
	const Eigen::Vector2d wl = initialWindowLevel(data);
	setWindowLevel(wl[0], wl[1]);
}

DisplayOptions2d::DisplayOptions2d(const DisplayOptions2d& other)
    : DataComponent<DisplayOptions2d>(other)
    , m_window(other.m_window)
    , m_level(other.m_level)
    , m_invert(other.m_invert)
    , m_gamma(other.m_gamma)
    , m_alpha(other.m_alpha)
    , m_interpolation(other.m_interpolation)
    , m_lookup(other.m_lookup)
    , m_transferFunction(other.m_transferFunction)
{
}

DisplayOptions2d& DisplayOptions2d::operator=(const DisplayOptions2d& other)
{
	DataComponent<DisplayOptions2d>::operator=(other);
	m_window = other.m_window.value();
	m_level = other.m_level.value();
	m_invert = other.m_invert.value();
	m_gamma = other.m_gamma.value();
	m_alpha = other.m_alpha.value();
	m_interpolation = other.m_interpolation.value();
	m_lookup = other.m_lookup.value();
	m_transferFunction = other.m_transferFunction.value();
	return *this;
}

void DisplayOptions2d::setWindow(double window)
{
	if (window > 0.0 && std::isfinite(window))
		m_window = window;
}

void DisplayOptions2d::setWindowLevel(double window, double level)
{
	setWindow(window);
	setLevel(level);
}

bool DisplayOptions2d::isLookup(const std::string& lookup) { return lookup.empty() || lookup == "custom" || TransferFunction::isPreset(lookup); }

bool DisplayOptions2d::setLookup(const std::string& lookup)
{
	if (!isLookup(lookup))
		return false;
	if (TransferFunction::isPreset(lookup))
		transferFunction().setPreset(lookup);
	m_lookup = lookup;
	return true;
}

void DisplayOptions2d::configure(const Properties* properties)
{
	const double window = m_window;
	const double gamma = m_gamma;
	const std::string lookup = m_lookup;
	const int interpolation = m_interpolation;
	Configurable::configure(properties);
	// Values that cannot be shown are refused here as setters refuse them.
	if (!(m_window.value() > 0.0) || !std::isfinite(m_window.value()))
	{
		Log::logf(Log::Warning, "DisplayOptions2d", "A display window of {} cannot be used; the window stays {}.", m_window.value(), window);
		m_window = window;
	}
	if (!(m_gamma.value() > 0.0) || !std::isfinite(m_gamma.value()))
	{
		Log::logf(Log::Warning, "DisplayOptions2d", "A display gamma of {} cannot be used; the gamma stays {}.", m_gamma.value(), gamma);
		m_gamma = gamma;
	}
	if (!isLookup(m_lookup))
	{
		Log::logf(Log::Warning, "DisplayOptions2d", "There is no lookup \"{}\"; the lookup stays \"{}\".", m_lookup.value(), lookup);
		m_lookup = lookup;
	}
	else if (TransferFunction::isPreset(m_lookup) && m_lookup.value() != lookup)
		transferFunction().setPreset(m_lookup);
	if (m_interpolation.value() != Nearest && m_interpolation.value() != Linear)
	{
		const int kept = interpolation == Nearest ? Nearest : Linear;
		Log::logf(Log::Warning, "DisplayOptions2d", "An interpolation of {} is neither {} (nearest) nor {} (linear); the interpolation stays {}.",
		          m_interpolation.value(), int(Nearest), int(Linear), kept);
		m_interpolation = kept;
	}
}

bool DisplayOptions2d::operator==(const DisplayOptions2d& other) const
{
	return m_window.value() == other.m_window.value() && m_level.value() == other.m_level.value() && m_invert.value() == other.m_invert.value() &&
	       m_gamma.value() == other.m_gamma.value() && m_alpha.value() == other.m_alpha.value() &&
	       m_interpolation.value() == other.m_interpolation.value() && m_lookup.value() == other.m_lookup.value() &&
	       transferFunction() == other.transferFunction();
}

}    // namespace Talvoren
