// The one unit of the targets that compile the shared precompiled headers
// (see qm_pch_reuse in cmake/qm_helpers.cmake); it only has to link.
int main() { return 0; }
