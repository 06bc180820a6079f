#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/IoController.h"
#include "sdk/lib/AlgorithmController.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Talvoren {

/// How a controller factory built from bindings says which panel an
/// algorithm gets: one matcher per algorithm class, tried in the factory's
/// order. A matcher answers nothing when the algorithm is not of its class
/// (the next one is tried), otherwise the panel, which may be null.
struct ControllerBindings
{
	using Matcher = std::function<std::optional<std::unique_ptr<AlgorithmController>>(Algorithm* algorithm)>;

	/// Matcher of a class whose panel is the generic one.
	template <typename A>
	static Matcher defaultPanel(bool liveUpdate, bool closeAfterCompute)
	{
		return own<A>([=](A* a) { return std::make_unique<DefaultAlgorithmController>(a, std::string(), liveUpdate, closeAfterCompute); });
	}
	/// Matcher of a class whose panel is the generic I/O panel.
	template <typename A>
	static Matcher ioPanel(bool liveUpdate, bool closeAfterCompute)
	{
		return own<A>([=](A* a) { return std::make_unique<IoController>(a, liveUpdate, closeAfterCompute); });
	}
	/// Matcher of a class whose panel is built by `make` (returning a raw or unique pointer).
	template <typename A, typename Make>
	static Matcher own(Make make)
	{
		return [make](Algorithm* algorithm) -> std::optional<std::unique_ptr<AlgorithmController>> {
			A* cast = dynamic_cast<A*>(algorithm);
			if (!cast)
				return std::nullopt;
			return std::unique_ptr<AlgorithmController>(make(cast));
		};
	}
};

}    // namespace Talvoren
