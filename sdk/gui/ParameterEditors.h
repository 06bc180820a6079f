#pragma once

#include <QDoubleSpinBox>
#include <QString>

#include <functional>
#include <string>

namespace Talvoren {

/// What the settings forms (`ParameterForm`, `PropertiesWidget`) share in
/// how they present a setting: its label and its number editor.
namespace ParameterEditors {

/// The label of a setting's row: its "label" attribute, else its key in
/// words ("considerPointCorrespondences" gives "Consider point
/// correspondences", "LC2PatchSize" gives "LC2 patch size").
QString rowLabel(const std::string& label, const std::string& key);

/// A spin box for a real-valued setting, set up from the setting's
/// attributes (read through `attribute`, empty when not given): "min" and
/// "max" bound it, "step" is the arrow step, "suffix" follows the number
/// after a blank. It holds six decimals (more when "decimals" asks) and
/// shows as many as the value needs, at least "decimals" or else as many as
/// the step has ("1.0 mm" for a step of 0.1, "0.25 mm").
QDoubleSpinBox* realSpinBox(const std::function<std::string(const char*)>& attribute, QWidget* parent);

}    // namespace ParameterEditors
}    // namespace Talvoren
