#include "us/processing/ProcessUltrasound.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/SharedImage.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/processing/SweepCroppingAlgorithm.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/FrameGeometrySettingMeanings.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* removerBlock = "Remove Duplicate Frames";
// Largest frame side an older configuration may name: grabbed screens are
// far smaller, and the size only describes the frames, it allocates nothing.
constexpr int largestContainingSize = 1 << 16;

void hideRemoverSettings(RemoveDuplicateFrames& remover)
{
	for (const char* key : {"repairHorizontalTearing", "borderSize", "strictMode"})
		if (ParameterBase* p = remover.parameter(key))
			p->setAttribute("hidden", "true");
}

std::unique_ptr<RemoveDuplicateFrames> newRemover(const Properties* block)
{
	auto remover = std::make_unique<RemoveDuplicateFrames>(nullptr);
	if (block)
		remover->configure(block);
	hideRemoverSettings(*remover);
	return remover;
}

void logOlderFormHelp()
{
	Log::log(Log::Error, "ProcessUltrasound", "The ProcessUltrasoundStream configuration format has changed,");
	const char* lines[] = {
		"for backwards compatibility to work, you need to add two parameters with the size of the grabbed image",
		"Example:",
		"<property name=\"Process Ultrasound Stream\">",
		"    <param name=\"containingImageWidth\"> ... </param>",
		"    <param name=\"containingImageHeight\"> ... </param>",
		"    ...",
		"</property>",
		"after refining the parameters in the UI, you can save the workspace to copy the updated configuration",
	};
	for (const char* line : lines)
		Log::log(Log::Error, "US.ProcessUltrasound", line);
}

/// Reads the imaging depth under `key` into `depth`: a depth below 0 is
/// refused and leaves `depth` as it was. It would pass for "no depth" where
/// the spacing is set, and turn the fan over where the calibration follows
/// the crop.
void readDepth(const Properties& block, const char* key, double& depth)
{
	double value = depth;
	if (!block.param(key, value))
		return;
	// Outside input: a depth that is not a number would poison every spacing.
	if (!std::isfinite(value))
		return;
	// No probe images a metre deep: a depth beyond that gives pixels of
	// absurd size, never a spacing a frame can have.
	if (value < 0.0 || value > 1000.0)
	{
		SettingRefusals::refuse("US.ProcessUltrasound", key, block.paramText(key).value_or(std::to_string(value)),
			"it must be 0 (no depth spacing) or the imaging depth in millimetres, never negative, at most 1000", SettingRefusals::AnyData);
		return;
	}
	depth = value;
}

/// A colour threshold is a difference of 8-bit channels: 0 (gray
/// conversion) up to 255. Below 0 it would pass for 0 and convert to gray
/// without a word; a refused value keeps the one before.
void readColorThreshold(const Properties& block, const char* key, int& threshold)
{
	int value = threshold;
	if (!block.param(key, value))
		return;    // not a whole number: its read says so
	if (value < 0 || value > 255)
	{
		SettingRefusals::refuse("US.ProcessUltrasound", key, block.paramText(key).value_or(std::to_string(value)),
			"it must be between 0 (convert to gray) and 255, a difference of 8-bit channels", SettingRefusals::AnyData);
		return;
	}
	threshold = value;
}

void readParameters(const Properties& block, ProcessUltrasoundParameters& r, double depthBefore)
{
	block.param("applyCrop", r.applyCrop);
	block.param("applyMask", r.applyMask);
	block.param("applyDepth", r.applyDepth);
	r.depth = depthBefore;
	readDepth(block, "depth", r.depth);
	if (!block.hasParam("depth"))
		r.depth = 0.0;
	readColorThreshold(block, "removeColorThreshold", r.removeColorThreshold);
	block.param("inpaint", r.inpaint);
	block.param("extraCrop", r.extraCrop);
	block.param("extraCropAbsolute", r.extraCropAbsolute);
}

}    // namespace

ProcessUltrasound::ProcessUltrasound()
{
	setSettingDescription("parameters/applyCrop", "crop each frame to the box around the fan plus the extraCrop margins");
	setSettingDescription("parameters/applyMask", "set the pixels outside the fan to 0");
	setSettingDescription("parameters/applyDepth", "set the pixel size so that the fan is depth millimetres deep");
	setSettingDescription("parameters/depth", "imaging depth, mm, 0 to 1000; used with applyDepth when above 0.0001");
	setSettingRange("parameters/depth", "between 0 and 1000");    // what readDepth refuses below
	setSettingDescription("parameters/removeColorThreshold",
		"above 0: pixels whose channels differ by more are colour and are removed (0: frames are converted to gray)");
	setSettingRange("parameters/removeColorThreshold", "between 0 and 255");    // what readColorThreshold refuses outside
	setSettingDescription("parameters/inpaint", "fill the removed colour pixels from their neighbours instead of setting them to 0");
	setSettingDescription("parameters/extraCrop", "crop margins in pixels: left, right, top, bottom");
	setSettingDescription("parameters/extraCropAbsolute",
		"the margins are distances from the frame's borders the crop may not cross (off: they shrink the box around the fan)");
	for (const auto& [path, meaning] : frameGeometrySettingMeanings())
		setSettingDescription("parameters/frameGeometry/*/" + path, meaning);
}

ProcessUltrasound::~ProcessUltrasound()
{
	parametersChanged.disconnectAll();
	geometryChanged.disconnectAll();
	processedGeometryChanged.disconnectAll();
}

void ProcessUltrasound::configuration(Properties* p) const
{
	if (!p)
		return;
	Configurable::configuration(p);
	std::lock_guard lock(m_parameterMutex);
	Properties* block = p->addSubProperties("parameters");
	block->setParam("applyCrop", m_parameters.applyCrop);
	block->setParam("applyMask", m_parameters.applyMask);
	block->setParam("applyDepth", m_parameters.applyDepth);
	block->setParam("depth", m_parameters.depth);
	block->setParam("removeColorThreshold", m_parameters.removeColorThreshold);
	block->setParam("inpaint", m_parameters.inpaint);
	block->setParam("extraCrop", m_parameters.extraCrop);
	block->setParam("extraCropAbsolute", m_parameters.extraCropAbsolute);
	if (m_frameGeometry)
	{
		FrameGeometryMetadata metadata;
		metadata.setFrameGeometry(m_frameGeometry->clone());
		metadata.configuration(block->addSubProperties("frameGeometry"));
	}
	if (m_removeDuplicates)
		m_removeDuplicates->configuration(p->addSubProperties(removerBlock));
}

void ProcessUltrasound::configure(const Properties* p)
{
	if (!p)
		return;
	Configurable::configure(p);
	if (const Properties* block = p->subProperties("parameters"))
	{
		ProcessUltrasoundParameters record;
		readParameters(*block, record, parameters().depth);
		std::unique_ptr<FrameGeometry> geometry;
		// A block left empty keeps the fan (the input's, for a clip).
		if (const Properties* g = block->subProperties("frameGeometry"); g && g->holdsValues())
		{
			const std::unique_ptr<FrameGeometry> base = frameGeometry();
			if (base)
			{
				// The keys given change the fan held (a clip's own), the
				// others keep its values: one key set alone must not zero the
				// rest. A value that cannot describe a fan of these frames is
				// refused, by the rules every fan setting follows, and the
				// fan held stays as it was.
				geometry = FrameGeometryMetadata::amendedGeometry(base.get(), *g);
				// A fan of a known kind that cannot be read has said why; a
				// block that names no kind has not.
				const auto namesAKind = [g] {
					const std::vector<const Properties*> kinds = g->subPropertiesList();
					return g->hasParam("geometry") ||
					       std::any_of(kinds.begin(), kinds.end(), [](const Properties* k) { return k->holdsValues() && k->name().starts_with("FrameGeometry"); });
				};
				if (!geometry && !namesAKind())
					Log::log(Log::Error, "ProcessUltrasound", "Found frameGeometry subproperties, but couldn't configure the geometry");
				if (std::string why; geometry && geometry->imgDesc().isValid() && !SweepCroppingAlgorithm::isFanWithinReach(*geometry, &why))
				{
					std::vector<std::string> given;
					for (const Properties* kind : g->subPropertiesList())
						for (const std::string& key : kind->paramKeys())
							if (kind->hasParamValue(key))
								given.push_back(fmt::format("frameGeometry/{}/{}={}", kind->name(), key, kind->paramText(key).value_or("")));
					Log::logf(Log::Error, "ProcessUltrasound", "The processing fan was not changed: with {} it does not fit the {} x {} frames: {}.",
					          fmt::join(given, ", "), geometry->imgDesc().width(), geometry->imgDesc().height(), why);
					geometry.reset();
				}
			}
			else
			{
				FrameGeometryMetadata metadata;
				metadata.configure(g);
				if (metadata.frameGeometry())
					geometry = metadata.frameGeometry()->clone();
				else
					Log::log(Log::Error, "ProcessUltrasound", "Found frameGeometry subproperties, but couldn't configure the geometry");
			}
		}
		// A mask of a fan that covers no pixel of the frames blacks out
		// every frame: refused, with the fan and the mask as they were.
		if (record.applyMask)
		{
			const std::unique_ptr<FrameGeometry> held = geometry ? nullptr : frameGeometry();
			if (const FrameGeometry* fan = geometry ? geometry.get() : held.get(); fan && !SweepCroppingAlgorithm::fanCoversAPixel(*fan))
			{
				std::vector<std::string> given;
				if (const Properties* g = block->subProperties("frameGeometry"))
					for (const Properties* kind : g->subPropertiesList())
						for (const std::string& key : kind->paramKeys())
							if (kind->hasParamValue(key))
								given.push_back(fmt::format("frameGeometry/{}/{}={}", kind->name(), key, kind->paramText(key).value_or("")));
				SettingRefusals::refuse("US.ProcessUltrasound", "applyMask", block->paramText("applyMask").value_or("1"),
				                        fmt::format("the fan{} lies outside the {} x {} frames and covers none of their pixels, so the mask "
				                                    "would set every pixel to 0; give the fan's values in the unit its coordinateSystem names",
				                                    given.empty() ? "" : fmt::format(" (with {})", fmt::join(given, ", ")),
				                                    fan->imgDesc().width(), fan->imgDesc().height()));
				record.applyMask = parameters().applyMask;
				geometry.reset();
			}
		}
		std::lock_guard lock(m_parameterMutex);
		m_parameters = record;
		if (geometry)
			m_frameGeometry = std::move(geometry);
	}
	else if (const Properties* older = p->subProperties("geometry"))
	{
		int width = 0, height = 0;
		if (!p->param("containingImageWidth", width) || !p->param("containingImageHeight", height))
		{
			logOlderFormHelp();
			return;
		}
		if (width < 1 || height < 1 || width > largestContainingSize || height > largestContainingSize)
		{
			Log::logf(Log::Error, "US.ProcessUltrasound",
			          "The grabbed image size {} x {} of the older configuration is not a frame size; nothing was changed.", width, height);
			return;
		}
		ProcessUltrasoundParameters record;
		p->param("crop", record.applyCrop);
		p->param("mask", record.applyMask);
		readDepth(*p, "depth", record.depth);
		readColorThreshold(*p, "removeColorThreshold", record.removeColorThreshold);
		p->param("inpaint", record.inpaint);
		record.applyDepth = p->hasParam("depth") && record.applyCrop;
		std::unique_ptr<FrameGeometry> geometry =
			FrameGeometryUtils::fromUltrasoundGeometryProperties(*older, ImageDescriptor(UByte, Eigen::Vector3i(width, height, 1), 1));
		std::lock_guard lock(m_parameterMutex);
		m_parameters = record;
		m_frameGeometry = std::move(geometry);
	}
	if (const Properties* block = p->subProperties(removerBlock))
	{
		auto remover = newRemover(block);
		std::lock_guard lock(m_parameterMutex);
		m_removeDuplicates = std::move(remover);
	}
	onParametersChanged();
}

ProcessUltrasoundParameters ProcessUltrasound::parameters() const
{
	std::lock_guard lock(m_parameterMutex);
	return m_parameters;
}

void ProcessUltrasound::setParameters(const ProcessUltrasoundParameters& p)
{
	{
		std::lock_guard lock(m_parameterMutex);
		m_parameters = p;
	}
	onParametersChanged();
}

void ProcessUltrasound::updateParameters(const std::function<void(ProcessUltrasoundParameters&)>& f)
{
	if (!f)
		throw std::bad_function_call();
	{
		std::lock_guard lock(m_parameterMutex);
		// A throwing `f` leaves the stored record as it was.
		ProcessUltrasoundParameters changed = m_parameters;
		f(changed);
		m_parameters = changed;
	}
	onParametersChanged();
}

std::unique_ptr<FrameGeometry> ProcessUltrasound::frameGeometry() const
{
	std::lock_guard lock(m_parameterMutex);
	return m_frameGeometry ? m_frameGeometry->clone() : nullptr;
}

std::unique_ptr<FrameGeometry> ProcessUltrasound::frameGeometryProcessed() const
{
	std::lock_guard lock(m_parameterMutex);
	return m_frameGeometryProcessed ? m_frameGeometryProcessed->clone() : nullptr;
}

void ProcessUltrasound::updateGeometry(std::unique_ptr<FrameGeometry> g, double depth)
{
	if (!g)
		throw std::invalid_argument("ProcessUltrasound::updateGeometry needs a frame geometry, not null.");
	{
		std::lock_guard lock(m_parameterMutex);
		m_frameGeometryProcessed = g->clone();
		m_frameGeometry = std::move(g);
		if (depth > 0.0 && std::isfinite(depth))
			m_parameters.depth = depth;
	}
	onParametersChanged();
	emitGeometrySignals(true, true);
}

void ProcessUltrasound::initGeometry(const ImageDescriptor& d)
{
	{
		std::lock_guard lock(m_parameterMutex);
		if (!m_frameGeometry)
			m_frameGeometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		m_frameGeometry->setImgDesc(d);
		FrameGeometryUtils::initialize(*m_frameGeometry, d);
		// The masks were drawn for the old fan.
		resetMask();
	}
	emitGeometrySignals(true, false);
}

void ProcessUltrasound::setGeometryToWholeImage(const ImageDescriptor& d)
{
	{
		std::lock_guard lock(m_parameterMutex);
		if (!m_frameGeometry)
			m_frameGeometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		std::unique_ptr<FrameGeometry> g = m_frameGeometry->convertTo(CoordinateSystem::Pixel);
		g->setImgDesc(d);
		const double w = d.width(), h = d.height();
		const double half = static_cast<double>(d.width() / 2);
		// The widest angle whose fan still fits the frame's height, kept
		// finite for frames more than twice as wide as high.
		const auto fittingAngle = [&](double current) {
			const double a = current < 5.0 ? 30.0 : current;
			const double m = std::asin(std::min(1.0, w / (2.0 * h))) * 180.0 / std::numbers::pi - 2.0;
			return m <= a ? m : a;
		};
		if (FrameGeometryLinear* linear = g->asLinear())
		{
			linear->setOffset(Eigen::Vector2d(half - 0.5, -0.5));
			linear->setWidth(w);
			linear->setDepth(h);
		}
		else if (FrameGeometryConvex* convex = g->asConvex())
		{
			const double angle = fittingAngle(convex->openingAngle());
			convex->setOpeningAngle(angle);
			const double r = angle * std::numbers::pi / 180.0;
			const double longRadius = 0.5 * w / std::sin(r);
			const double shortRadius = (longRadius - h) / std::cos(r);
			convex->setLongRadius(longRadius);
			convex->setShortRadius(shortRadius);
			convex->setOffset(Eigen::Vector2d(half, shortRadius * (1.0 - std::cos(r))));
		}
		else if (FrameGeometrySector* sector = g->asSector())
		{
			const double angle = fittingAngle(sector->openingAngle());
			sector->setOpeningAngle(angle);
			const double r = angle * std::numbers::pi / 180.0;
			const double longRadius = 0.5 * w / std::sin(r);
			sector->setLongRadius(longRadius);
			sector->setShortRadius(longRadius - h);
			sector->setOffset(Eigen::Vector2d(half, 0.0));
			sector->setBottomCurvature(1.0);
		}
		m_frameGeometry = std::move(g);
		resetMask();
	}
	emitGeometrySignals(true, false);
}

std::optional<ImageDescriptor> ProcessUltrasound::lastProcessedImageDescriptor() const
{
	std::lock_guard lock(m_parameterMutex);
	if (!m_lastProcessedDescriptor)
		return std::nullopt;
	return *m_lastProcessedDescriptor;
}

const RemoveDuplicateFrames* ProcessUltrasound::getRemoveDuplicates() const
{
	std::lock_guard lock(m_parameterMutex);
	return m_removeDuplicates.get();
}

void ProcessUltrasound::restartDuplicateRemoval()
{
	std::lock_guard lock(m_parameterMutex);
	if (m_removeDuplicates)
		m_removeDuplicates->forgetPreviousFrame();
}

void ProcessUltrasound::setRemoveDuplicates(bool on)
{
	std::unique_ptr<RemoveDuplicateFrames> remover = on ? newRemover(nullptr) : nullptr;
	std::lock_guard lock(m_parameterMutex);
	// The old remover dies under the lock: a frame in progress may be using it.
	m_removeDuplicates = std::move(remover);
}

void ProcessUltrasound::onParametersChanged()
{
	{
		std::lock_guard lock(m_parameterMutex);
		resetMask();
	}
	parametersChanged.emitSignal();
}

void ProcessUltrasound::resetMask()
{
	m_mask.reset();
	m_maskCropped.reset();
}

void ProcessUltrasound::emitGeometrySignals(bool geometry, bool processed)
{
	if (!geometry && !processed)
		return;
	std::lock_guard lock(m_signalMutex);
	if (geometry)
		geometryChanged.emitSignal();
	if (processed)
		processedGeometryChanged.emitSignal();
}

}    // namespace Talvoren::US
