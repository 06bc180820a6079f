#pragma once

#include <Eigen/Core>

#include <functional>
#include <mutex>
#include <vector>

namespace Talvoren {

class SharedImageSet;

/// Outlines that libraries want drawn over a frame wherever a host shows one
/// without a display of its own (the command line's `view`): a plug-in
/// registers a provider that gives, for an image set and a frame, polylines in
/// that frame's pixel coordinates (the fan of an ultrasound frame, say).
class FrameOutlineRegistry
{
public:
	struct Outline
	{
		std::vector<Eigen::Vector2d> points;    ///< pixel coordinates of the frame
		bool closed = true;                     ///< joins the last point to the first
	};
	/// Returns the outlines for the frame; nothing when the set is not its kind.
	using Provider = std::function<std::vector<Outline>(const SharedImageSet& set, int frame)>;

	static FrameOutlineRegistry& get();

	/// Adds a provider; returns a handle for `remove`.
	int add(Provider provider);
	void remove(int handle);

	/// The outlines of every provider, in the order they were added.
	std::vector<Outline> outlines(const SharedImageSet& set, int frame) const;

private:
	struct Entry
	{
		int handle;
		Provider provider;
	};
	mutable std::mutex m_mutex;
	std::vector<Entry> m_entries;
	int m_nextHandle = 1;
};

}    // namespace Talvoren
