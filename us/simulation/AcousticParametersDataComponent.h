#pragma once

#include "sdk/lib/DataComponent.h"
#include "us/simulation/AcousticTissueParameters.h"

#include <map>
#include <optional>

namespace Talvoren {
class LabelDataComponent;
}

namespace Talvoren::US {

/// Acoustic constants for each label of a label map, proposed from the
/// label names and kept in files as one "Label_" + value block per label.
/// Changes are announced through the `parameterChanged` signal (with null).
class AcousticParametersDataComponent : public DataComponent<AcousticParametersDataComponent>
{
public:
	AcousticParametersDataComponent() = default;
	AcousticParametersDataComponent(const AcousticParametersDataComponent& other) = default;
	explicit AcousticParametersDataComponent(const LabelDataComponent& labels);
	/// Takes the map only, signalling when it differs.
	AcousticParametersDataComponent& operator=(const AcousticParametersDataComponent& other);

	std::string id() const override { return "AcousticParametersDataComponent"; }
	/// Refuses (false, nothing changed) a component of another class.
	bool assign(const DataComponentBase& other) override;

	bool operator==(const AcousticParametersDataComponent& other) const { return m_parameters == other.m_parameters; }

	std::optional<AcousticTissueParameters> acousticParameters(int label) const;
	const std::map<int, AcousticTissueParameters>& acousticParameters() const { return m_parameters; }
	void setAcousticParameters(int label, AcousticTissueParameters parameters);
	void setAcousticParameters(std::map<int, AcousticTissueParameters> parameters);

	/// Drops entries of vanished labels, renames kept ones and proposes a
	/// medium for new ones from their names; never signals.
	void updateLabels(const LabelDataComponent& labels);

	/// Reads the "Label_" blocks of the labels the component has. An empty
	/// component, as a file reader makes it, takes every block instead.
	void configure(const Properties* properties) override;
	/// Reads only the blocks of labels the component has, even when empty,
	/// as settings: a medium the simulation does not know is refused.
	void configureEntries(const Properties* properties);
	void configuration(Properties* properties) const override;

	/// "Label_" + the label value in decimal.
	static std::string blockName(int label);

private:
	void readBlocks(const Properties* properties, bool takeNewLabels, bool knownMediaOnly);
	void notifyChanged() { parameterChanged.emitSignal(nullptr); }

	std::map<int, AcousticTissueParameters> m_parameters;
};

}    // namespace Talvoren::US
