// The two process-wide objects of repository access, defined in this one unit so that
// their construction order is fixed: theBusinessView first, then theConnection (and
// destruction in the reverse order). Neither construction nor destruction calls the
// library.
#include "repository/connection.h"
#include "repository/records.h"

namespace zep::repository {

BusinessViewObject theBusinessView;
RepositoryConnection theConnection;

}  // namespace zep::repository
