#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"

#include <memory>

namespace Talvoren::US {

class GlFanWireframe;
class UltrasoundSweep;
class SweepWireframeAlgorithm;

/// The panel of `SweepWireframeAlgorithm`: owns the drawn `GlFanWireframe`
/// in the first 3D view and keeps it in step with the settings, the sweep's
/// selection (range and skip) and its frame geometry. The drawing exists
/// while the panel does, and is dropped when the sweep is deleted.
class SweepWireframeController : public DefaultAlgorithmController
{
	Q_OBJECT

public:
	explicit SweepWireframeController(SweepWireframeAlgorithm* algorithm);
	~SweepWireframeController() override;

	void init() override;

	/// The wireframe, or null before the first `updateFan` or once the sweep is gone.
	GlFanWireframe* wireframe() const { return m_wireframe.get(); }
	/// Frames left out between drawn frames: the larger of the selection's
	/// own skip and the "Minimum skip".
	int skip() const { return m_skip; }

public slots:
	void updateFan();

private:
	/// The algorithm's sweep, or null once it was deleted.
	UltrasoundSweep* sweep() const;
	int effectiveSkip() const;
	void rereadGeometry();
	void removeWireframe();

	SweepWireframeAlgorithm* m_algorithm;
	std::unique_ptr<GlFanWireframe> m_wireframe;
	int m_skip = 0;
	bool m_sweepDeleted = false;
};

}    // namespace Talvoren::US
