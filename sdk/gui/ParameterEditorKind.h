#pragma once

namespace Talvoren {

/// The editor a settings form shows for one parameter: a check box, a spin
/// box for whole or real numbers, a list of named choices, or a line of text.
enum class ParameterEditorKind
{
	Flag,
	Integer,
	Real,
	Choice,
	Text
};

}    // namespace Talvoren
