// Everyday ReQL on the document server and on a real RethinkDB 2.4.4, side
// by side through the official driver (see compare_suite.mjs).
import { compareCases, compareSuite } from './compare_suite.mjs';
import { cases, setUp } from './docserver_reql_cases.mjs';

compareSuite('the document server answers everyday ReQL as RethinkDB 2.4.4 does', setUp,
  (conns) => compareCases(conns, cases));
