#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Signal.h"
#include "us/sweep/FrameGeometry.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Talvoren {
class ImageTemplate;
class MemImage;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

/// Depth presets of a scanner whose video output is grabbed: each preset has
/// a name, an imaging depth (mm) and the fan at that depth; the first ones
/// also have a template of the grabbed screen at that depth, by which a
/// grabbed frame is recognised (`match`). Template i belongs to preset i.
///
/// Kept in a presets file (a native data file of one image set whose images
/// are the templates, with a `FrameGrabbingConfigComponent`) and in property
/// trees (docs/formats.md, "Frame-grabbing presets"). Used on one thread at a
/// time; the signals reach their receivers within the emitting call.
///
/// Index accessors take -1 for the current preset; any index that names no
/// preset gives an empty name, a depth of -1 or a null geometry. Removing
/// presets keeps the current index on its preset (-1 once it is gone).
class FrameGrabbingPresets : public Configurable
{
public:
	struct Preset
	{
		Preset() = default;
		Preset(std::string name, double depth, std::unique_ptr<FrameGeometry>&& geometry);
		Preset(Preset&&) noexcept = default;
		Preset& operator=(Preset&&) noexcept = default;

		/// Names equal, depths exactly equal, geometries both absent or equal.
		bool operator==(const Preset& other) const;

		std::string name;
		double depth = 0.0;    ///< mm
		std::unique_ptr<FrameGeometry> geometry;
	};

	/// The crop rectangle of the templates, in pixels of the grabbed frame.
	struct ROI
	{
		Eigen::Vector2i topLeft = Eigen::Vector2i::Zero();
		Eigen::Vector2i bottomRight = Eigen::Vector2i::Zero();
		bool operator==(const ROI& other) const = default;
		/// True when both x values are 0 (the y values are not looked at).
		bool isEmpty() const { return topLeft.x() == 0 && bottomRight.x() == 0; }
	};

	FrameGrabbingPresets();
	FrameGrabbingPresets(const FrameGrabbingPresets&) = delete;
	FrameGrabbingPresets& operator=(const FrameGrabbingPresets&) = delete;
	~FrameGrabbingPresets() override;

	int size() const { return static_cast<int>(m_presets.size()); }
	std::vector<std::string> presetNames() const;
	std::string name(int i) const;
	double depth(int i) const;
	const FrameGeometry* geometry(int i) const;
	/// Throws std::logic_error when there is no current preset.
	const Preset& currentPreset() const;
	int currentPresetIndex() const { return m_current; }
	/// Stores i as given; fires `currentPresetChanged` only when it changes.
	void setCurrentPreset(int i);
	/// The first preset of exactly that name becomes current; false when none has it.
	bool setCurrentPreset(const std::string& name);

	int addPreset(Preset&& preset);
	/// Appends the template, then the preset. A null template adds only the preset.
	int addTemplate(std::unique_ptr<ImageTemplate>&& imageTemplate, Preset&& preset);
	/// Appends the template and a preset named "Depth {depth}mm".
	int addTemplate(std::unique_ptr<ImageTemplate>&& imageTemplate, std::unique_ptr<FrameGeometry>&& geometry, double depth);
	/// Sets the depth (and a non-null geometry) of preset i and renames it
	/// "Depth {depth}mm"; nothing for an index that names no preset.
	void setPreset(int i, std::unique_ptr<FrameGeometry>&& geometry, double depth);
	bool removePreset(int i, bool quiet = false);
	bool removePreset(const std::string& name, bool quiet = false);
	/// Removes every preset and template; the current index becomes -1.
	void clear();

	/// The box of the first template's first region (all zero without templates).
	ROI roi() const;
	/// Writes the box, clipped to each template's image, into every template.
	void setRoi(const ROI& roi);
	int numTemplates() const { return static_cast<int>(m_templates.size()); }
	const ImageTemplate* imageTemplate(int i) const;

	double speedOfSound() const { return m_speedOfSound; }
	/// Refuses a value that is not positive and finite (level 4, nothing changes).
	void setSpeedOfSound(double speedOfSound, bool rescaleDepths);

	/// The index of the template that matches the frame, -1 for none.
	int match(const MemImage* image, double threshold = 0.0) const;
	/// The depth (mm) the presets suggest for a fan.
	double estimateDepth(const FrameGeometry* geometry) const;

	/// Reads a presets file; logs and changes nothing when it cannot be read,
	/// holds no presets, or is one of the files being read already.
	void load(const std::string& path);
	void load(const SharedImageSet* images);
	/// The presets as an image set: what a presets file holds.
	std::unique_ptr<SharedImageSet> toSis() const;
	bool save(const std::string& path) const;

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	/// Templates, presets, the current index and the threshold; not the file
	/// path nor the speed of sound.
	std::unique_ptr<FrameGrabbingPresets> clone() const;
	bool operator==(const FrameGrabbingPresets& other) const;

	const std::string& file() const { return m_file; }
	double matchThreshold() const { return m_matchThreshold; }

	/// "Depth 40mm" for 40, "Depth 42.5mm" for 42.5.
	static std::string depthName(double depth);
	/// The speeds of sound (m/s) and preset depths (mm) a preset can have,
	/// the ranges the editor offers.
	static constexpr double minSpeedOfSound = 50.0, maxSpeedOfSound = 9999.0;
	static constexpr double minDepth = 0.01, maxDepth = 9999.0;
	/// Why a preset block's depth cannot be taken, or nothing when it can.
	static std::optional<std::string> depthProblem(const Properties& block);

	SignalImpl<> presetsLoaded;
	SignalImpl<int> presetAdded;
	SignalImpl<int> presetChanged;
	SignalImpl<int, int> presetsRemoved;
	SignalImpl<int> currentPresetChanged;

private:
	int resolve(int i) const;
	void writePresets(Properties& block, int from) const;

	std::vector<Preset> m_presets;
	int m_current = -1;
	std::vector<std::unique_ptr<ImageTemplate>> m_templates;
	double m_matchThreshold = 0.99;
	std::string m_file;
	double m_speedOfSound = 1540.0;
	/// The presets files being read, outermost first.
	std::vector<std::string> m_loading;
};

}    // namespace Talvoren::US
