#pragma once

#include "sdk/lib/DataComponent.h"

#include <Eigen/Core>

#include <map>
#include <optional>
#include <string>

namespace Talvoren {

/// Names and colours of the values of a label map. Stored in files as one
/// sub-block "Label_" + value per label (keys "name" and "color", the colour
/// as RGBA from 0 to 1).
class LabelDataComponent : public DataComponent<LabelDataComponent>
{
public:
	struct LabelConfig
	{
		std::string name;
		Eigen::Vector4d color = Eigen::Vector4d(1.0, 1.0, 1.0, 1.0);

		bool operator==(const LabelConfig& other) const { return name == other.name && color == other.color; }
	};

	LabelDataComponent() = default;
	LabelDataComponent(const LabelDataComponent& other) = default;
	/// Takes the labels only; emits the change signal when they differ.
	LabelDataComponent& operator=(const LabelDataComponent& other);

	std::string id() const override { return "LabelDataComponent"; }

	/// The labels in ascending value.
	const std::map<int, LabelConfig>& labels() const { return m_labels; }
	std::optional<LabelConfig> label(int value) const;
	/// Adds or replaces a label; emits the change signal when something changed.
	void setLabel(int value, LabelConfig config);
	/// Returns whether the label existed.
	bool removeLabel(int value);

	/// Reads every "Label_" + value sub-block (a block whose value is no
	/// integer is skipped with a warning); labels not in the block stay.
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	bool operator==(const LabelDataComponent& other) const { return m_labels == other.m_labels; }

	/// "Label_" + the value in decimal: how components keyed by label name their blocks.
	static std::string blockName(int value);
	/// The value a block name stands for; none for any other name.
	static std::optional<int> valueOfBlockName(const std::string& blockName);

private:
	void notifyChanged() { parameterChanged.emitSignal(nullptr); }

	std::map<int, LabelConfig> m_labels;
};

}    // namespace Talvoren
