// ESLint, run by `make lint` and `make test`: the recommended rules only, so
// that the lint finds real faults (an undefined name, an unused import, an
// unreachable branch) and leaves style to review.
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    linterOptions: {reportUnusedDisableDirectives: 'error'},
    rules: {
      // A parameter may stand for its position (a ReQL lambda's arity, a
      // callback's signature) and a rest pattern may drop keys on purpose;
      // an unused import, variable or catch binding is a leftover.
      'no-unused-vars': ['error', {args: 'none', ignoreRestSiblings: true, varsIgnorePattern: '^_'}],
    },
  },
  {
    // The app runs in the browser as plain ES modules.
    files: ['public/app/**/*.js'],
    languageOptions: {ecmaVersion: 2022, sourceType: 'module', globals: globals.browser},
  },
  {
    // Node's test runner, plus the callbacks they hand to page.evaluate,
    // which run in the page.
    files: ['tests/node/**/*.mjs', 'tests/browser/**/*.mjs', 'tests/soak/**/*.mjs'],
    languageOptions: {ecmaVersion: 2024, sourceType: 'module', globals: {...globals.node, ...globals.browser}},
  },
];
