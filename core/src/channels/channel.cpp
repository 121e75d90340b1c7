/*
 * Explicitly instantiates both channel kinds, on complex values and on their jets.
 */
#include "channels/channel.hpp"

namespace quorix_core::channels {

template struct SphericalChannel<Complex>;
template struct SphericalChannel<SphereJet>;
template struct CylindricalChannel<Complex>;
template struct CylindricalChannel<CylinderJet>;

}  // namespace quorix_core::channels
