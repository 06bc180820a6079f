#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/ml/Operation.h"

#include <optional>
#include <vector>

namespace Talvoren::ML {

/// Replaces label values in label maps: every pixel equal to an entry of the
/// old values takes the new value at the same position; a pixel equal to
/// none of them becomes the default value when one is set, and stays
/// otherwise. Created by the name "ReplaceLabelsValues" with the settings
/// "old_values", "new_values" and "default_value" (empty: none).
class ReplaceLabelsValuesOperation : public Operation
{
public:
	/// `labelsOnly` makes the operation process only the target elements of a
	/// data item (the label maps); otherwise it processes every image element.
	/// An image set handed to `process` directly is always processed.
	ReplaceLabelsValuesOperation(std::vector<int> oldValues = {}, std::vector<int> newValues = {}, bool labelsOnly = true,
		std::optional<int> defaultValue = std::nullopt);

	/// Refuses (false, logged, nothing changed) values that are not whole
	/// numbers, old and new values of different counts, and settings that
	/// leave nothing to replace (both lists empty, no default value).
	bool configure(const Properties& properties) override;
	using Operation::configure;
	bool doesNotModifyInput() const override { return true; }
	/// A copy of the input with the values replaced; null or empty input comes
	/// back as it is. Old and new values of different counts, and a
	/// value of the three settings that an integer pixel cannot hold, raise the
	/// operation error.
	std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input) override;

	Parameter<std::vector<int>> oldValues;
	Parameter<std::vector<int>> newValues;
	Parameter<std::optional<int>> defaultValue;
};

}    // namespace Talvoren::ML
