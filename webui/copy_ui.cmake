# Build step of the web UI: cmake -DSRC=<webui> -DOUT=<bin>/ui -P copy_ui.cmake
# Replaces OUT with index.html, assets/ and the chart library from node_modules.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/assets/vendor)
file(COPY ${SRC}/index.html DESTINATION ${OUT})
file(COPY ${SRC}/assets DESTINATION ${OUT})
set(dist ${SRC}/node_modules/uplot/dist)
if(EXISTS ${dist}/uPlot.esm.js AND EXISTS ${dist}/uPlot.min.css)
  file(COPY ${dist}/uPlot.esm.js ${dist}/uPlot.min.css DESTINATION ${OUT}/assets/vendor)
else()
  message(WARNING "webui: ${SRC}/node_modules has no chart library (run scripts/setup); the UI is built without charts")
endif()
