#include "indigo/indigo_cat_data.h"

static const indigo_star_entry no_stars[1] = {};
static const indigo_dso_entry no_dsos[1] = {};

const indigo_star_entry *indigo_get_star_data(void) { return no_stars; }
const indigo_dso_entry *indigo_get_dso_data(void) { return no_dsos; }
