#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"

#include <memory>

class QPushButton;

namespace Talvoren {
class GlView;
namespace GUI {
class ImageView2D;
}
}    // namespace Talvoren

namespace Talvoren::US {

class BaseGeometryDetectionAlgorithm;
class FanPlacement;
class GlFanGeometry;
class UltrasoundSweep;

/// The panel of the 2D fan detection: the generic algorithm panel, plus the
/// detected fan drawn over the first 2D view, the detector's debug picture
/// in a 2D view of its own, and, when the detection runs on a sweep,
/// "Assign Geometry to Sweep".
class GeometryDetectionController : public DefaultAlgorithmController
{
	Q_OBJECT

public:
	GeometryDetectionController(BaseGeometryDetectionAlgorithm* algorithm, bool showComputeButton);
	~GeometryDetectionController() override;

	void init() override;
	/// Draws the new result once the announcing call has returned.
	void onAlgorithmOutputChanged() override;
	/// The outline shows while the data the detection runs on is selected.
	void onSelectedDataChanged(const DataList& selected) override;

	/// Gives the sweep the detected geometry (and, with `mask`, one fan mask
	/// on every frame). Without a completed detection it warns and changes
	/// nothing.
	void assignGeometry(UltrasoundSweep& sweep);

	/// Null until a result was drawn.
	GlFanGeometry* fanOutline() const { return m_fan.get(); }
	GUI::ImageView2D* debugView() const { return m_debugView; }
	/// Null unless the detection runs on a sweep.
	QPushButton* assignButton() const { return m_assign; }

private slots:
	void updateFan();

private:
	GlView* firstView() const;
	void updateDisplay();

	BaseGeometryDetectionAlgorithm* m_detection;
	std::unique_ptr<GlFanGeometry> m_fan;
	/// The detected fan lies on the focus frame of the set it was found on.
	std::unique_ptr<FanPlacement> m_placement;
	GUI::ImageView2D* m_debugView = nullptr;
	bool m_showComputeButton;
	QPushButton* m_assign = nullptr;
};

}    // namespace Talvoren::US
