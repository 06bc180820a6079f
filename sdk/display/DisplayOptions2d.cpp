#include "sdk/display/DisplayOptions2d.h"

#include "sdk/core/Log.h"
#include "sdk/lib/AutoWindow.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

namespace Talvoren {

namespace {

/// A window on the soft tissue of a CT volume, from its histogram: the
/// whole range would show air, tissue and bone at once, the soft tissue as
/// one flat grey. The lowest tenth of the range (air, the empty surround)
/// is left out; from the fullest bin of the rest the window widens, bin by
/// bin towards the fuller side, until it holds two thirds of the values,
/// then by a quarter either side, and spans at least a sixth of the range
/// (on Hounsfield units from air to bone some 400, the usual soft-tissue
/// window), so that neighbouring tissues keep their contrast. Nothing when
/// the values leave no such window.
std::optional<Eigen::Vector2d> tissueWindow(const MemImage& image)
{
	const ImageDescriptor& d = image.descriptor();
	const uint64_t total = d.numberOfPixels();
	const uint64_t stride = std::max<uint64_t>(1, total / (uint64_t(1) << 20));
	const uint64_t perSlice = uint64_t(image.width()) * uint64_t(image.height());
	std::vector<double> values;
	values.reserve(static_cast<size_t>(total / stride + 1));
	for (uint64_t p = 0; p < total; p += stride)
	{
		const int z = int(p / perSlice);
		const int y = int((p % perSlice) / uint64_t(image.width()));
		const int x = int(p % uint64_t(image.width()));
		const double v = d.storageToOriginal(image.valueAsDouble(x, y, z, 0));
		if (std::isfinite(v))
			values.push_back(v);
	}
	if (values.empty())
		return std::nullopt;
	const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
	const double low = *lowest, high = *highest;
	if (!(high > low))
		return std::nullopt;
	constexpr int bins = 256;
	const double width = (high - low) / bins;
	std::vector<uint64_t> counts(bins, 0);
	for (const double v : values)
		++counts[size_t(std::clamp(int((v - low) / width), 0, bins - 1))];
	const int first = bins / 10;
	uint64_t rest = 0;
	int peak = first;
	for (int b = first; b < bins; ++b)
	{
		rest += counts[size_t(b)];
		if (counts[size_t(b)] > counts[size_t(peak)])
			peak = b;
	}
	if (rest == 0)
		return std::nullopt;
	int from = peak, to = peak;
	uint64_t held = counts[size_t(peak)];
	while (3.0 * double(held) < 2.0 * double(rest))
	{
		const uint64_t below = from > first ? counts[size_t(from - 1)] : 0;
		const uint64_t above = to < bins - 1 ? counts[size_t(to + 1)] : 0;
		if (from > first && (below >= above || to == bins - 1))
			held += counts[size_t(--from)];
		else if (to < bins - 1)
			held += counts[size_t(++to)];
		else
			break;
	}
	const double lower = low + from * width, upper = low + (to + 1) * width;
	const double span = std::max(1.5 * (upper - lower), (high - low) / 6.0);
	return Eigen::Vector2d(span, 0.5 * (lower + upper));
}

}    // namespace

Eigen::Vector2d initialWindowLevel(const Data& data)
{
	const auto* set = dynamic_cast<const SharedImageSet*>(&data);
	const SharedImage* focus = set && !set->empty() ? set->get(-1) : nullptr;
	if (!focus)
		return {1.0, 0.5};
	// The focus image's pixels are read only where they choose the window:
	// a frame that lives on the GPU alone (a sweep's frames in the views'
	// arrays) is not brought back into memory to learn its pixel type.
	const ImageDescriptor& d = focus->descriptor();
	// A window stored with the data (chosen for it by whoever made it) is the one to show.
	if (d.pixelType() != UByte && set->modality() != Data::Label)
		if (const std::optional<Eigen::Vector2d> stored = Utils::window(*set); stored && (*stored)[1] > (*stored)[0])
			return {(*stored)[1] - (*stored)[0], 0.5 * ((*stored)[0] + (*stored)[1])};
	const bool fullRange = d.pixelType() == UByte && set->modality() != Data::Label;
	const bool ctVolume = set->modality() == Data::CT && d.slices() > 1;
	const bool readsPixels = !fullRange || ctVolume;
	const MemImage* image = nullptr;
	try
	{
		image = readsPixels ? focus->mem() : nullptr;
	}
	catch (const std::exception&)
	{
		// Pixels that cannot be read (a frame left in a file written into
		// since) get the plain window; whoever reads them next says why.
		image = nullptr;
	}
	if (readsPixels && !image)
		return {1.0, 0.5};
	if (ctVolume)
		if (const std::optional<Eigen::Vector2d> tissue = tissueWindow(*image))
			return *tissue;
	double low = std::numeric_limits<double>::infinity();
	double high = -low;
	if (fullRange)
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
