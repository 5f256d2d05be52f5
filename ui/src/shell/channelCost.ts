// The channel's cipher and text forms under one global (vkChannelCost), for the page-cost
// benchmark (bench/channel/page-cost.sh), which times them in the program's own page. Not embedded.
export { DirectionKey, Direction, fromBase64, openText, sealText, toBase64 } from './channel';
