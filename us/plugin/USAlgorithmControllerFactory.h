#pragma once

#include "sdk/gui/ControllerBindings.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "us/plugin/USControllerTable.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Talvoren::US {

/// The plug-in's controller factory, named "US": the panel of each algorithm
/// of the plug-in, chosen by the algorithm's dynamic type in the order of
/// `usControllerTable()`, and the plug-in's data panels.
///
/// Like the algorithm factory it is built from bindings: a row whose panel
/// exists has a matcher under the row's algorithm class, and rows without one
/// are skipped, so an algorithm whose panel is not built gets none rather than
/// a stand-in.
class USAlgorithmControllerFactory
    : public AlgorithmControllerFactory
    , public ControllerBindings
{
public:
	/// Nothing when the algorithm is not of the row's class (the next row is
	/// tried); otherwise the row's panel, which may be null.
	using Matcher = ControllerBindings::Matcher;
	using Bindings = std::map<std::string, Matcher, std::less<>>;
	using DataBinder = void (*)(USAlgorithmControllerFactory& factory, const std::string& fullName);
	using DataBindings = std::map<std::string, DataBinder, std::less<>>;

	/// The factory of the built panels.
	USAlgorithmControllerFactory();
	USAlgorithmControllerFactory(Bindings bindings, const DataBindings& dataBindings);
	~USAlgorithmControllerFactory() override;

	std::unique_ptr<AlgorithmController> create(Algorithm* algorithm) const override;

	static const Bindings& builtPanels();
	static const DataBindings& builtDataPanels();

	/// Binder of a data panel class T (with the static `createCompatible`).
	template <typename T>
	static void bindDataPanel(USAlgorithmControllerFactory& factory, const std::string& fullName)
	{
		factory.registerDataController<T>(fullName);
	}

private:
	Bindings m_bindings;
};

}    // namespace Talvoren::US
