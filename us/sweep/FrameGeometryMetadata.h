#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/DataComponent.h"
#include "us/sweep/FrameGeometry.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class DataList;
class SharedImageSet;
}

namespace Talvoren::US {

/// The data component through which an image set, above all a sweep, carries
/// its frame geometry. It owns at most one geometry and is the only place where
/// geometries are written to and read from property trees: as a sub-block
/// named after the geometry's class, or, on reading, from the older flat form
/// with an integer "geometry" key.
class FrameGeometryMetadata : public DataComponent<FrameGeometryMetadata>
{
public:
	FrameGeometryMetadata();
	/// A clone of the other's geometry and a signal without connections.
	FrameGeometryMetadata(const FrameGeometryMetadata& other);
	/// Replaces the geometry by a clone of the other's; keeps the signals'
	/// connections and emits only `geometryAssigned`.
	FrameGeometryMetadata& operator=(const FrameGeometryMetadata& other);
	~FrameGeometryMetadata() override;

	/// Both without geometry, or geometries equal by their own comparison.
	bool operator==(const FrameGeometryMetadata& other) const;
	bool operator!=(const FrameGeometryMetadata& other) const { return !(*this == other); }

	std::string id() const override { return "FrameGeometryMetadata"; }

	/// The geometry, or null. Change it only by setting a new one.
	const FrameGeometry* frameGeometry() const { return m_geometry.get(); }
	/// Takes ownership and emits `geometryChanged` unless the geometry is null
	/// (which clears the component silently).
	void setFrameGeometry(std::unique_ptr<FrameGeometry> geometry);
	/// Sets a clone of the geometry.
	void setFrameGeometry(const FrameGeometry& geometry);

	/// Reads the flat form when the block has an int "geometry", else the first
	/// of the kinds' sub-blocks; a description that cannot be read leaves no
	/// geometry (and a log line). Emits `geometryAssigned`, never `geometryChanged`.
	void configure(const Properties* p) override;
	/// Writes the geometry as a sub-block named after its class.
	void configuration(Properties* p) const override;
	/// Reads a geometry's own keys from a block that names its kind elsewhere
	/// (settings blocks of algorithms).
	static void configureGeometry(FrameGeometry& geometry, const Properties& block);
	/// What a settings block makes of an image set's geometry `base`: the keys
	/// given change it, the keys not given keep their values. A block of
	/// another kind starts from `base`'s values carried over to that kind (as
	/// the editor does on a change of kind); the flat form and a missing `base`
	/// read the block alone, as `configure` does. Null (and a log line) when
	/// the block names no kind or the result cannot be read.
	static std::unique_ptr<FrameGeometry> amendedGeometry(const FrameGeometry* base, const Properties& block);
	/// Adds to a "frameGeometry" block the keys of every kind of fan it does
	/// not hold, values left empty: `amendedGeometry` reads a block of any
	/// kind, so help lists them all, each under its kind.
	static void addOtherKinds(Properties& block);

	/// Fired with the component after a new geometry was set.
	SignalImpl<const FrameGeometryMetadata*> geometryChanged;
	/// Fired with the component after an assignment or a reading (`configure`)
	/// put its geometry in place, the two routes on which `geometryChanged`
	/// stays quiet: the owner of the component still has to follow.
	SignalImpl<const FrameGeometryMetadata*> geometryAssigned;
	/// Collapses bursts of replacements (a drag in an editor) into one emission.
	SignalDebouncer<const FrameGeometryMetadata*>& geometryChangedDebouncer() { return m_debouncer; }

private:
	void readGeometry(const Properties& p);

	std::unique_ptr<FrameGeometry> m_geometry;
	SignalDebouncer<const FrameGeometryMetadata*> m_debouncer{geometryChanged};
};

/// The image set's component; throws `std::runtime_error` when it has none.
const FrameGeometryMetadata& getFrameGeometryMetadata(const SharedImageSet& images);
bool hasFrameGeometryMetadata(const SharedImageSet& images);
/// The items of the list as image sets when every one is an image set with
/// the component; empty otherwise (and for an empty list). The inputs of the
/// algorithms that work on frame geometries.
std::vector<SharedImageSet*> imageSetsWithFrameGeometry(const DataList& data);

}    // namespace Talvoren::US
